module pelorin.test/negoracle

go 1.19
