; H8S cases: the two-bit shifts, interrupt control mode 2 and the H8S-only
; forms (run with and without H8S). Layout as in insn_h.s.
	.h8300s
	.text
	.org	0x0
	.long	0x1000
	.org	0xa0			; vector 40
	.long	handler

	.org	0x1000			; SHAL.B #2 on 0x60
	mov.b	#0x60,r0l
	ldc	#0x00,ccr
	shal.b	#2,r0l
	sleep

	.org	0x1100			; mode 2: EXR saved on entry, restored by RTE
	ldc	#0x85,exr
	ldc	#0x01,ccr
	nop
	sleep

	.org	0x1200
	ldm.l	@sp+,er0-er1
	.org	0x1210
	stm.l	er0-er3,@-sp
	.org	0x1220
	tas	@er2
	.org	0x1230
	stc	exr,r0l
	.org	0x1240
	ldc	r0l,exr
	.org	0x1250
	shll.b	#2,r0l
	.org	0x1260
	shar.l	#2,er3
	.org	0x1270
	bset	#3,@0x1234:16
	.org	0x1280
	btst	r1l,@0x123456:32
	.org	0x1290
	ldc	@er1,exr
	.org	0x12a0
	stc	exr,@-er7
	.org	0x12b0
	orc	#0x01,exr
	.org	0x12c0
	andc	#0xf8,exr
	.org	0x12d0
	ldc	#0x03,exr

	.org	0x1f00
handler:
	rte
