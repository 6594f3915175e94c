; H8/300H per-instruction cases. Each case sits at its own address, sets up
; its operands, runs the instruction under test and ends with SLEEP; the test
; starts the CPU at the case's address and checks registers, flags and the
; cycles of the instruction before the SLEEP.
	.h8300h
	.text
	.org	0x0
	.long	0x1000
	.org	0x2c			; vector 11 (TRAPA #3)
	.long	handler
	.org	0x30			; vector 12 (IRQ0)
	.long	irq

	.org	0x1000			; INC.B on 0x7F
	mov.b	#0x7f,r0l
	ldc	#0x01,ccr
	inc.b	r0l
	sleep

	.org	0x1100			; DEC.W on 0x8000
	mov.w	#0x8000,r1
	ldc	#0x01,ccr
	dec.w	#1,r1
	sleep

	.org	0x1200			; ADDX with result 0, Z clear before
	mov.b	#0xff,r0h
	mov.b	#0x01,r0l
	ldc	#0x00,ccr
	addx	r0h,r0l
	sleep

	.org	0x1300			; ADDX with result 0, Z set before
	mov.b	#0xff,r0h
	mov.b	#0x01,r0l
	ldc	#0x04,ccr
	addx	r0h,r0l
	sleep

	.org	0x1400			; ADD with result 0 sets Z
	mov.b	#0xff,r0h
	mov.b	#0x01,r0l
	ldc	#0x00,ccr
	add.b	r0h,r0l
	sleep

	.org	0x1500			; DIVXU.B by 0
	mov.w	#0x1234,r1
	sub.b	r0h,r0h
	ldc	#0x00,ccr
	divxu.b	r0h,r1
	sleep

	.org	0x1600			; TRAPA #3 enters vector 11
	ldc	#0x00,ccr
	trapa	#3
	sleep

	.org	0x1700			; EEPMOV.W with R4 = 0
	mov.w	#0,r4
	mov.l	#0x2000,er5
	mov.l	#0x3000,er6
	eepmov.w
	sleep

	.org	0x1800			; word read at an odd address
	mov.l	#0x4001,er1
	mov.w	@er1,r0
	sleep

	.org	0x1900			; long read at an odd address
	mov.l	#0x4001,er1
	mov.l	@er1,er2
	sleep

	.org	0x1a00			; MOV.W with aa:16 = 0x8000
	mov.w	@0x8000:16,r0
	sleep

	.org	0x1b00			; MULXU.W and DIVXU.W
	mov.w	#0xffff,r0
	mov.l	#0xffff,er1
	mulxu.w	r0,er1
	mov.w	#0x8000,r3
	divxu.w	r3,er1
	sleep

	.org	0x1c00			; 0x0001 is illegal
	.word	0x0001

	.org	0x1d00			; sleep, then wake by IRQ0
	sleep
	nop

	.org	0x1e00
irq:	nop
	sleep

	.org	0x1f00
handler:
	sleep

	.org	0x4000
	.long	0x11223344
