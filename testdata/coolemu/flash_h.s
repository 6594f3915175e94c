; Flash programming firmware for an H8/3003 board with an AMD-style flash
; at 0: programs 0x0F at 0x3000 and 0x5A at 0x3001, erases the sector that
; holds 0x4100, writes 0x77 to RAM at 0x400000 and sleeps.
	.h8300h
	.text
	.org	0x0
	.long	start

	.org	0x100
start:
	mov.l	#0xffff00,er7
	mov.l	#0x5555,er1
	mov.l	#0x2aaa,er2
	mov.l	#0x3000,er3
	mov.b	#0x0f,r4l
	bsr	program
	mov.l	#0x3001,er3
	mov.b	#0x5a,r4l
	bsr	program
	; sector erase: AA 55 80 AA 55, then 30 into the sector
	mov.b	#0xaa,r0l
	mov.b	r0l,@er1
	mov.b	#0x55,r0l
	mov.b	r0l,@er2
	mov.b	#0x80,r0l
	mov.b	r0l,@er1
	mov.b	#0xaa,r0l
	mov.b	r0l,@er1
	mov.b	#0x55,r0l
	mov.b	r0l,@er2
	mov.l	#0x4100,er3
	mov.b	#0x30,r0l
	mov.b	r0l,@er3
	mov.l	#0x400000,er3
	mov.b	#0x77,r0l
	mov.b	r0l,@er3
halt:
	sleep
	bra	halt

; Programs the byte r4l at the address in er3.
program:
	mov.b	#0xaa,r0l
	mov.b	r0l,@er1
	mov.b	#0x55,r0l
	mov.b	r0l,@er2
	mov.b	#0xa0,r0l
	mov.b	r0l,@er1
	mov.b	r4l,@er3
	rts
