; Start-up code for test programs: the reset vector, a stack at 0x1F0000,
; main, then SLEEP so the test knows the program is done.
	.h8300s
	.section .vects
	.long	_start
	.text
	.global	_start
_start:
	mov.l	#0x1f0000,sp
	jsr	@_main
	sleep
1:	bra	1b
