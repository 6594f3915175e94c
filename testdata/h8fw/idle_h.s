; A synthetic firmware that only waits: an H8/3003 that never answers the
; host, for the host side's time-outs on any board map.
	.h8300h
	.text
	.org	0x0
	.long	start
	.org	0x100
start:
	mov.l	#0xffff00,er7
idle:
	bra	idle
