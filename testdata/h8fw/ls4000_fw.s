; A synthetic IEEE 1394 target firmware for the emulated LS-4000 board map
; (H8/3003, link at 0x600000); the body is fw_body.inc.
	.h8300h
	.equ	STACK,0xffff00
	.text
	.org	0x0
	.long	start
	.org	0x100
	.include "fw_body.inc"
	.align	2
inqdata:
	.byte	0x06,0x00,0x02,0x02,31,0,0,0
	.ascii	"Pelorin LS-4000 synth   0.01"
