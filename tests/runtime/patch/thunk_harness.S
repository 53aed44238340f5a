// Runs a hooked site with every register and flag set from a state record and
// records them again afterwards.
//
// struct HarnessState (offsets):
//   0   rax rbx rcx rdx rsi rdi rbp r8 r9 r10 r11 r12 r13 r14 r15   (15 x 8)
//   120 rflags
//   128 xmm0 .. xmm15 (16 x 16)
//   384 rsp before the call, 392 rsp after the call
//   400 112 bytes of the red zone below the site's stack pointer, after the call
//
// void harness_run(const HarnessState* in, HarnessState* out, void* site)

        .intel_syntax noprefix
        .text
        .globl harness_run
        .type harness_run, @function
        .p2align 4
harness_run:
        push rbx
        push rbp
        push r12
        push r13
        push r14
        push r15
        push rsi                 // out
        push rdx                 // site
        mov [rsi + 384], rsp

        // Fill the red zone below the site's stack pointer (rsp - 8 at the site).
        lea rcx, [rsp - 136]
        mov rax, 0x5A5A5A5A5A5A5A5A
1:      mov [rcx], rax
        add rcx, 8
        lea rdx, [rsp - 8]
        cmp rcx, rdx
        jb 1b

        movdqu xmm0, [rdi + 128]
        movdqu xmm1, [rdi + 144]
        movdqu xmm2, [rdi + 160]
        movdqu xmm3, [rdi + 176]
        movdqu xmm4, [rdi + 192]
        movdqu xmm5, [rdi + 208]
        movdqu xmm6, [rdi + 224]
        movdqu xmm7, [rdi + 240]
        movdqu xmm8, [rdi + 256]
        movdqu xmm9, [rdi + 272]
        movdqu xmm10, [rdi + 288]
        movdqu xmm11, [rdi + 304]
        movdqu xmm12, [rdi + 320]
        movdqu xmm13, [rdi + 336]
        movdqu xmm14, [rdi + 352]
        movdqu xmm15, [rdi + 368]
        push qword ptr [rdi + 120]
        popfq
        mov rax, [rdi + 0]
        mov rbx, [rdi + 8]
        mov rcx, [rdi + 16]
        mov rdx, [rdi + 24]
        mov rsi, [rdi + 32]
        mov rbp, [rdi + 48]
        mov r8, [rdi + 56]
        mov r9, [rdi + 64]
        mov r10, [rdi + 72]
        mov r11, [rdi + 80]
        mov r12, [rdi + 88]
        mov r13, [rdi + 96]
        mov r14, [rdi + 104]
        mov r15, [rdi + 112]
        mov rdi, [rdi + 40]

        call qword ptr [rsp]

        pushfq
        push rax
        mov rax, [rsp + 24]      // out
        mov [rax + 8], rbx
        mov [rax + 16], rcx
        mov [rax + 24], rdx
        mov [rax + 32], rsi
        mov [rax + 40], rdi
        mov [rax + 48], rbp
        mov [rax + 56], r8
        mov [rax + 64], r9
        mov [rax + 72], r10
        mov [rax + 80], r11
        mov [rax + 88], r12
        mov [rax + 96], r13
        mov [rax + 104], r14
        mov [rax + 112], r15
        pop rcx
        mov [rax + 0], rcx
        pop rcx
        mov [rax + 120], rcx
        cld
        movdqu [rax + 128], xmm0
        movdqu [rax + 144], xmm1
        movdqu [rax + 160], xmm2
        movdqu [rax + 176], xmm3
        movdqu [rax + 192], xmm4
        movdqu [rax + 208], xmm5
        movdqu [rax + 224], xmm6
        movdqu [rax + 240], xmm7
        movdqu [rax + 256], xmm8
        movdqu [rax + 272], xmm9
        movdqu [rax + 288], xmm10
        movdqu [rax + 304], xmm11
        movdqu [rax + 320], xmm12
        movdqu [rax + 336], xmm13
        movdqu [rax + 352], xmm14
        movdqu [rax + 368], xmm15
        mov [rax + 392], rsp
        // Copy the red zone (below the 16 bytes just pushed and popped).
        lea rsi, [rsp - 136]
        lea rdi, [rax + 400]
        mov ecx, 112
        rep movsb

        pop rdx
        pop rsi
        pop r15
        pop r14
        pop r13
        pop r12
        pop rbp
        pop rbx
        ret
        .size harness_run, . - harness_run

        .section .note.GNU-stack, "", @progbits
