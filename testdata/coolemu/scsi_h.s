; A minimal SCSI target for an H8/3003 board with the SCSI controller at
; 0x800000 on IRQ5 (level-sensitive): it answers INQUIRY with 36 bytes of
; data, every other command with status GOOD, and takes the next selection
; after each disconnect. Registers: +2 FIFO, +3 command, +5 interrupt status.
	.h8300h
	.text
	.org	0x0
	.long	start
	.org	0x44			; vector 17: IRQ5
	.long	irq5

	.org	0x100
start:
	mov.l	#0xffff00,er7
	mov.l	#0x800000,er5
	mov.l	#0xfffff5,er6		; IER
	mov.b	#0x20,r0l		; IRQ5 enabled
	mov.b	r0l,@er6
	mov.b	#0x44,r0l		; enable selection
	mov.b	r0l,@(3,er5)
	andc	#0x7f,ccr
idle:
	sleep
	bra	idle

irq5:
	mov.b	@(5,er5),r0l		; interrupt status, cleared by the read
	btst	#1,r0l
	bne	selected
	btst	#5,r0l
	beq	back
	mov.b	#0x44,r0l		; disconnected: take the next selection
	mov.b	r0l,@(3,er5)
back:
	rte

selected:
	mov.b	@(2,er5),r1l		; the IDs
	mov.b	@(2,er5),r1l		; IDENTIFY
	mov.b	@(2,er5),r1l		; operation code
	mov.b	#5,r2l
skipcdb:
	mov.b	@(2,er5),r0l
	dec.b	r2l
	bne	skipcdb
	cmp.b	#0x12,r1l
	bne	status
	mov.l	#inquiry,er3
	mov.b	#36,r4l			; bytes left
chunk:
	mov.b	#16,r4h			; bytes left in this FIFO load
copy:
	mov.b	@er3+,r0l
	mov.b	r0l,@(2,er5)
	dec.b	r4l
	beq	last
	dec.b	r4h
	bne	copy
	mov.b	#0x22,r0l		; send data (FIFO)
	mov.b	r0l,@(3,er5)
	bra	chunk
last:
	mov.b	#0x22,r0l
	mov.b	r0l,@(3,er5)
status:
	sub.b	r0l,r0l
	mov.b	r0l,@(2,er5)		; status GOOD
	mov.b	r0l,@(2,er5)		; COMMAND COMPLETE
	mov.b	#0x24,r0l		; terminate sequence
	mov.b	r0l,@(3,er5)
	rte

	.align	2
inquiry:
	.byte	0x06,0x00,0x02,0x02,31,0,0,0
	.ascii	"Nikon   LS-2000 emulated1.00"
