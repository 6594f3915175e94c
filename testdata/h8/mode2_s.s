; H8S/2357 firmware for the interrupt control mode 2 tests: mode 2 through
; SYSCR, IRQ0 on a falling edge, EXR mask 5, then an idle loop. The IRQ0
; handler counts its entries at 0xFFEC00 and records the EXR it ran with at
; 0xFFEC01. The test sets IRQ0's level in IPRA.
	.h8300s
	.text
	.org	0x0
	.long	start
	.org	0x40			; vector 16: IRQ0
	.long	irq0

	.org	0x1000
start:	mov.l	#0xffef00,sp
	mov.b	#0x20,r0l		; SYSCR: interrupt control mode 2
	mov.b	r0l,@0xff39:16
	mov.b	#0x01,r0l		; ISCRL: IRQ0 on the falling edge
	mov.b	r0l,@0xff2d:16
	mov.b	#0x01,r0l		; IER: IRQ0
	mov.b	r0l,@0xff2e:16
	ldc	#0x05,exr
	andc	#0x7f,ccr
idle:	nop
	bra	idle

irq0:	mov.b	@0xec00:16,r1l
	inc.b	r1l
	mov.b	r1l,@0xec00:16
	stc	exr,r2l
	mov.b	r2l,@0xec01:16
	rte
