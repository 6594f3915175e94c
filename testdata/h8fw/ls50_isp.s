; A synthetic USB 2.0 target firmware for the emulated LS-50 board map
; (H8/3003, ISP1581 at 0x600000); the body is isp_body.inc.
	.h8300h
	.equ	STACK,0xffff00
	.equ	READY,0x400086
	.text
	.org	0x0
	.long	start
	.org	0x100
	.include "isp_body.inc"
	.align	2
inqdata:
	.byte	0x06,0x00,0x02,0x02,31,0,0,0
	.ascii	"Pelorin LS-50 synth     0.01"
