; A synthetic USB 2.0 target firmware for the emulated LS-5000 board map
; (H8S/2633, ISP1581 at 0x600000, the USB-ready byte in the chip's own
; RAM); the body is isp_body.inc. The text at the end is the marker the
; board set-up looks for.
	.h8300s
	.equ	STACK,0xffef00
	.equ	READY,0xffe08a
	.text
	.org	0x0
	.long	start
	.org	0x100
	.include "isp_body.inc"
	.align	2
inqdata:
	.byte	0x06,0x00,0x02,0x02,31,0,0,0
	.ascii	"Pelorin LS-5000 synth   0.01"
markers:
	.ascii	"LS-5000 ED"
