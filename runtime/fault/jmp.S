// Jump buffers of guarded accesses (layout in fault.h).
        .intel_syntax noprefix
        .text

        .globl vt_setjmp
        .type vt_setjmp, @function
        .p2align 4
vt_setjmp:
        mov [rdi + 0], rbx
        mov [rdi + 8], rbp
        mov [rdi + 16], rdi
        mov [rdi + 24], rsi
        mov [rdi + 32], r12
        mov [rdi + 40], r13
        mov [rdi + 48], r14
        mov [rdi + 56], r15
        lea rax, [rsp + 8]
        mov [rdi + 64], rax
        mov rax, [rsp]
        mov [rdi + 72], rax
        movdqu [rdi + 80], xmm6
        movdqu [rdi + 96], xmm7
        movdqu [rdi + 112], xmm8
        movdqu [rdi + 128], xmm9
        movdqu [rdi + 144], xmm10
        movdqu [rdi + 160], xmm11
        movdqu [rdi + 176], xmm12
        movdqu [rdi + 192], xmm13
        movdqu [rdi + 208], xmm14
        movdqu [rdi + 224], xmm15
        stmxcsr [rdi + 240]
        fnstcw [rdi + 244]
        xor eax, eax
        ret
        .size vt_setjmp, . - vt_setjmp

        .globl vt_longjmp
        .type vt_longjmp, @function
        .p2align 4
vt_longjmp:
        mov eax, esi
        test eax, eax
        jnz 1f
        mov eax, 1
1:
        mov rbx, [rdi + 0]
        mov rbp, [rdi + 8]
        mov r12, [rdi + 32]
        mov r13, [rdi + 40]
        mov r14, [rdi + 48]
        mov r15, [rdi + 56]
        movdqu xmm6, [rdi + 80]
        movdqu xmm7, [rdi + 96]
        movdqu xmm8, [rdi + 112]
        movdqu xmm9, [rdi + 128]
        movdqu xmm10, [rdi + 144]
        movdqu xmm11, [rdi + 160]
        movdqu xmm12, [rdi + 176]
        movdqu xmm13, [rdi + 192]
        movdqu xmm14, [rdi + 208]
        movdqu xmm15, [rdi + 224]
        ldmxcsr [rdi + 240]
        fldcw [rdi + 244]
        mov rsp, [rdi + 64]
        mov rdx, [rdi + 72]
        mov rsi, [rdi + 24]
        mov rdi, [rdi + 16]
        jmp rdx
        .size vt_longjmp, . - vt_longjmp

        .section .note.GNU-stack, "", @progbits
