; A synthetic IEEE 1394 target firmware for the emulated LS-8000 board map
; (H8S/2357, 16-bit flash, link at 0x600000); the body is fw_body.inc. The
; texts at the end are the markers the board set-up looks for.
	.h8300s
	.equ	STACK,0xfffc00
	.text
	.org	0x0
	.long	start
	.org	0x100
	.include "fw_body.inc"
	.align	2
inqdata:
	.byte	0x06,0x00,0x02,0x02,31,0,0,0
	.ascii	"Pelorin LS-8000 synth   0.01"
	.align	2
markers:
	.ascii	"Nikon   LS-8000 ED"
