; A synthetic SCSI-target firmware for the emulated LS-2000 board map: the
; H8/3003 with the SCSI controller at 0x800000 on IRQ5 (level-sensitive),
; RAM at 0x400000. Controller registers: +2 FIFO, +3 command, +5 interrupt
; status. It answers
;   0x00 TEST UNIT READY   status GOOD
;   0x12 INQUIRY           36 bytes, vendor "Pelorin", product "LS-2000 synth"
;   0x03 REQUEST SENSE     the sense of the last CHECK CONDITION: as many
;                          of its 19 bytes as that command's CDB byte 4
;                          asked for (0 or more than 19: all 19)
;   0x28 READ              CDB bytes 7-8 give n (even, at most 8192): one
;                          line of n / 2 green pixels exposed by the
;                          front-end chip into RAM at 0xB00000 (no
;                          tables), released and sent by the
;                          controller's DMA from the chip's output
;   0xC1                   CHECK CONDITION (sense key 5, ASC 0x24, ASCQ 0x01,
;                          info 0x11, FRU 0x42)
;   0xC2                   releases the bus without a status phase
;   0xC3                   runs into an illegal instruction
;   0xC4                   never ends the command
;   0xC5                   status BUSY
;   0xC6                   status 0x18 (reservation conflict)
; and GOOD to everything else. After each disconnect it takes the next
; selection.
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
	beq	back:16
	mov.b	#0x44,r0l		; disconnected: take the next selection
	mov.b	r0l,@(3,er5)
back:
	rte

selected:
	mov.b	@(2,er5),r1l		; the IDs
	mov.b	@(2,er5),r1l		; IDENTIFY
	mov.b	@(2,er5),r1l		; operation code
	mov.l	#0x400011,er3		; the rest of the CDB to RAM 0x400011
cdb:
	mov.b	@(7,er5),r0l		; FIFO count
	and.b	#0x1f,r0l
	beq	cdbdone
	mov.b	@(2,er5),r0l
	mov.b	r0l,@er3
	adds	#1,er3
	bra	cdb
cdbdone:

	cmp.b	#0x12,r1l
	beq	inquiry:16
	cmp.b	#0x03,r1l
	beq	sense:16
	cmp.b	#0x28,r1l
	beq	read:16
	cmp.b	#0xc1,r1l
	beq	check:16
	cmp.b	#0xc2,r1l
	beq	nostatus:16
	cmp.b	#0xc3,r1l
	beq	illegal:16
	cmp.b	#0xc4,r1l
	beq	back:16
	cmp.b	#0xc5,r1l
	beq	busy:16
	cmp.b	#0xc6,r1l
	beq	conflict:16
good:
	sub.b	r0l,r0l
status:					; r0l: the status byte
	mov.b	r0l,@(2,er5)
	sub.b	r0l,r0l
	mov.b	r0l,@(2,er5)		; COMMAND COMPLETE
	mov.b	#0x24,r0l		; terminate sequence
	mov.b	r0l,@(3,er5)
	rte

inquiry:
	mov.l	#inqdata,er3
	mov.b	#36,r4l
	bsr	send:16
	bra	good:16

check:
	mov.b	@0x400014:32,r0l	; the sense length asked for
	mov.b	r0l,@0x400020:32
	mov.b	#0x02,r0l
	bra	status:16

busy:
	mov.b	#0x08,r0l
	bra	status:16

conflict:
	mov.b	#0x18,r0l
	bra	status:16

sense:
	mov.b	@0x400020:32,r4l
	beq	full
	cmp.b	#19,r4l
	bls	part
full:
	mov.b	#19,r4l
part:
	mov.l	#sensedata,er3
	bsr	send:16
	bra	good:16

read:
	mov.l	#0x200000,er4
	mov.b	#0x80,r0l		; output reset
	mov.b	r0l,@(0x70,er4)
	mov.b	@0x400017:32,r6h	; n, big-endian
	mov.b	@0x400018:32,r6l
	mov.w	r6,r2
	shlr.w	r2			; pixels
	mov.b	r2h,@(0x80,er4)		; span
	mov.b	r2l,@(0x81,er4)
	sub.b	r0l,r0l
	mov.b	r0l,@(0x82,er4)		; first pixel 0
	mov.b	r0l,@(0x83,er4)
	mov.b	r0l,@(0x86,er4)		; every pixel
	mov.b	r0l,@(0x8b,er4)		; bank A at 0xB00000
	mov.b	r0l,@(0x8e,er4)
	mov.b	r0l,@(0x8f,er4)
	mov.b	r0l,@(0x90,er4)
	mov.b	r0l,@(0x88,er4)		; exposure 0x004000
	mov.b	r0l,@(0x8a,er4)
	mov.b	#0x40,r0l
	mov.b	r0l,@(0x89,er4)
	mov.b	#0xe0,r0l		; no black, gain or output table
	mov.b	r0l,@(0x84,er4)
	mov.b	#0x01,r0l		; cell pitch 1
	mov.b	r0l,@(0x85,er4)
	mov.b	#0x20,r0l		; green LED
	mov.b	r0l,@(0x87,er4)
	mov.b	#0xc0,r0l		; expose
	mov.b	r0l,@(0x71,er4)
	mov.b	#0x80,r0l		; stop: the line is digitised
	mov.b	r0l,@(0x71,er4)
	mov.b	#0x02,r0l		; release it for output
	mov.b	r0l,@(0x71,er4)
	mov.b	r6l,@(0,er5)		; transfer count n
	mov.b	r6h,@(1,er5)
	sub.b	r0l,r0l
	mov.b	r0l,@(0xe,er5)
	mov.b	#0xa2,r0l		; send data by DMA
	mov.b	r0l,@(3,er5)
	bra	good:16

nostatus:
	mov.b	#0x27,r0l		; release the bus, nothing sent
	mov.b	r0l,@(3,er5)
	mov.b	#0x44,r0l
	mov.b	r0l,@(3,er5)
	rte

illegal:
	.word	0x0001			; not an instruction of the H8/300H
	.word	0x0000

; Sends r4l (> 0) bytes from er3 as data-in, 16 at a time through the FIFO.
send:
	mov.b	#16,r4h
sendbyte:
	mov.b	@er3+,r0l
	mov.b	r0l,@(2,er5)
	dec.b	r4l
	beq	sendlast
	dec.b	r4h
	bne	sendbyte
	mov.b	#0x22,r0l		; send data (FIFO)
	mov.b	r0l,@(3,er5)
	bra	send:16
sendlast:
	mov.b	#0x22,r0l
	mov.b	r0l,@(3,er5)
	rts

	.align	2
inqdata:
	.byte	0x06,0x00,0x02,0x02,31,0,0,0
	.ascii	"Pelorin LS-2000 synth   0.01"
sensedata:
	.byte	0x70,0x00,0x05,0x11,0x00,0x00,0x00,0x0b
	.byte	0x00,0x00,0x00,0x00,0x24,0x01,0x00,0x00
	.byte	0x00,0x00,0x42
