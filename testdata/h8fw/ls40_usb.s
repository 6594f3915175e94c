; A synthetic USB target firmware for the emulated LS-40 board map: the
; H8/3003, the USB40 engine at 0x700000 (64-byte bulk packets), the ASIC40
; at 0x200000 with its capture RAM at 0xC00000, RAM at 0x400000. It polls,
; with no interrupts, and speaks the Coolscan USB framing: a command packet
; (the CDB), the phase query 0xD0 answered with one phase byte, data-in
; packets, then an 8-byte status block (byte 1 the sense key, 2 ASC, 3
; ASCQ, 4 info). It answers
;   0x00 TEST UNIT READY   no data, GOOD
;   0x12 INQUIRY           36 bytes, vendor "Pelorin", product "LS-40 synth"
;   0x28 READ              CDB bytes 7-8 give n (even, at most 8192): one
;                          raw ASIC40 capture of n / 2 green samples from
;                          pixel 0, sent as the n bytes of capture RAM
;   0xC1                   CHECK CONDITION: key 5, ASC 0x24, ASCQ 0x01,
;                          info 0x11
; and GOOD to everything else. USB40 registers: +0x04/+0x05 bulk OUT FIFO,
; +0x06/+0x07 bulk IN FIFO (a pair is pushed on the odd byte), +0x11
; status (bit 4 OUT packet ready), +0x1B OUT length, +0x21 connect, +0x25
; go (bit 2 arm OUT, bit 3 send IN), +0x2F IN length.
	.h8300h
	.text
	.org	0x0
	.long	start

	.org	0x100
start:
	mov.l	#0xffff00,er7
	mov.l	#0x700000,er5
	mov.l	#0x200000,er4
	mov.b	#1,r0l
	mov.b	r0l,@(0x21,er5)		; connect
	mov.b	r0l,@0x400086:32	; the USB side is up
	mov.b	#0x04,r0l		; arm bulk OUT
	mov.b	r0l,@(0x25,er5)

main:
	mov.l	#0x400200,er3		; the CDB
	bsr	getpkt:16
	bsr	getpkt0:16			; the phase query (into 0x400100)
	mov.b	@0x400200:32,r1l
	cmp.b	#0x12,r1l
	beq	inquiry
	cmp.b	#0x28,r1l
	beq	read
	cmp.b	#0xc1,r1l
	beq	check
	mov.b	#0x01,r0l		; no data phase
	bsr	phase:16
good:
	mov.l	#goodst,er3
status:
	mov.w	#8,r6
	bsr	sendin:16
	bra	main:16

check:
	mov.b	#0x01,r0l
	bsr	phase:16
	mov.l	#checkst,er3
	bra	status:16

inquiry:
	mov.b	#0x03,r0l		; data in
	bsr	phase:16
	mov.l	#inqdata,er3
	mov.w	#36,r6
	bsr	sendin:16
	bra	good:16

read:
	mov.b	#0x03,r0l
	bsr	phase:16
	mov.b	@0x400207:32,r6h	; n, big-endian
	mov.b	@0x400208:32,r6l
	mov.w	r6,r2
	shlr.w	r2			; samples
	dec.w	#1,r2
	mov.b	#0x80,r0l
	mov.b	r0l,@(0x1c1,er4)	; arm captures
	mov.b	#0x90,r0l		; light on, channel 1
	mov.b	r0l,@(0x1ca,er4)
	mov.b	r2h,@(0x1c6,er4)	; pixels - 1
	mov.b	r2l,@(0x1c7,er4)
	sub.b	r0l,r0l
	mov.b	r0l,@(0x1c8,er4)	; first pixel 0
	mov.b	r0l,@(0x1c9,er4)
	mov.b	r0l,@(0x14e,er4)	; capture RAM page 0
	mov.b	r0l,@(0x470,er4)	; exposure of channel 1: 0x2000
	mov.b	r0l,@(0x471,er4)
	mov.b	#0x20,r0l
	mov.b	r0l,@(0x472,er4)
	sub.b	r0l,r0l
	mov.b	r0l,@(0x473,er4)
	mov.b	#0xc0,r0l		; start the capture
	mov.b	r0l,@(0x01,er4)
capwait:
	mov.b	@(0x02,er4),r0l
	btst	#5,r0l
	bne	capwait
	mov.l	#0xc00000,er3
	bsr	sendin:16
	bra	good:16

; One byte r0l as the answer to the phase query.
phase:
	mov.b	r0l,@(0x06,er5)
	mov.b	r0l,@(0x07,er5)
	mov.b	#1,r0l
	mov.b	r0l,@(0x2f,er5)
	mov.b	#0x08,r0l
	mov.b	r0l,@(0x25,er5)
	rts

; The next bulk OUT packet into er3 (getpkt0: into 0x400100).
getpkt0:
	mov.l	#0x400100,er3
getpkt:
	mov.b	@(0x11,er5),r0l
	btst	#4,r0l
	beq	getpkt
	bclr	#4,r0l
	mov.b	r0l,@(0x11,er5)
	mov.b	@(0x1b,er5),r2l		; length
	add.b	#1,r2l
	shlr.b	r2l			; pairs
	beq	rearm
pair:
	mov.b	@(0x04,er5),r0l
	mov.b	r0l,@er3
	adds	#1,er3
	mov.b	@(0x05,er5),r0l
	mov.b	r0l,@er3
	adds	#1,er3
	dec.b	r2l
	bne	pair
rearm:
	mov.b	#0x04,r0l
	mov.b	r0l,@(0x25,er5)
	rts

; Sends r6 (> 0) bytes from er3 as bulk IN packets of at most 64.
sendin:
	mov.w	r6,r2
	cmp.w	#64,r2
	bls	chunk
	mov.w	#64,r2
chunk:
	sub.w	r2,r6
	mov.b	r2l,@(0x2f,er5)		; packet length
	add.b	#1,r2l
	shlr.b	r2l
push:
	mov.b	@er3+,r0l
	mov.b	r0l,@(0x06,er5)
	mov.b	@er3+,r0l
	mov.b	r0l,@(0x07,er5)
	dec.b	r2l
	bne	push
	mov.b	#0x08,r0l		; send it
	mov.b	r0l,@(0x25,er5)
	mov.w	r6,r6
	bne	sendin
	rts

	.align	2
inqdata:
	.byte	0x06,0x00,0x02,0x02,31,0,0,0
	.ascii	"Pelorin LS-40 synth     0.01"
goodst:
	.byte	0,0,0,0,0,0,0,0
checkst:
	.byte	0,0x05,0x24,0x01,0x11,0,0,0
