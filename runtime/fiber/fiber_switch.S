// Context-switch core of the fiber library (x86-64, System V).
//
// Jump buffer layout (bytes): 0 rax, 8 rcx, 16 return address, 24 rbx, 32 rsp,
// 40 rbp, 48..104 r8..r15, 112 x87 control word (u16), 116 MXCSR (u32).
//
// Start record layout: 0 entry, 8 argument on initialize, 16 argument on run,
// 24 stack top, 32 state word pointer, 40 x87 control word (u16), 44 MXCSR (u32).

    .text

// int vt_fiber_setjmp(buffer)
    .globl vt_fiber_setjmp
    .type vt_fiber_setjmp, @function
vt_fiber_setjmp:
    .cfi_startproc
    movq %rax, 0(%rdi)
    movq %rcx, 8(%rdi)
    movq (%rsp), %rdx
    movq %rdx, 16(%rdi)
    movq %rbx, 24(%rdi)
    movq %rsp, 32(%rdi)
    movq %rbp, 40(%rdi)
    movq %r8, 48(%rdi)
    movq %r9, 56(%rdi)
    movq %r10, 64(%rdi)
    movq %r11, 72(%rdi)
    movq %r12, 80(%rdi)
    movq %r13, 88(%rdi)
    movq %r14, 96(%rdi)
    movq %r15, 104(%rdi)
    fnstcw 112(%rdi)
    stmxcsr 116(%rdi)
    xorl %eax, %eax
    ret
    .cfi_endproc
    .size vt_fiber_setjmp, .-vt_fiber_setjmp

// void vt_fiber_longjmp(buffer): returns 1 from the matching vt_fiber_setjmp.
// MXCSR takes the saved control bits and keeps the current exception flags.
    .globl vt_fiber_longjmp
    .type vt_fiber_longjmp, @function
vt_fiber_longjmp:
    .cfi_startproc
    stmxcsr -8(%rsp)
    movl -8(%rsp), %eax
    andl $0x3F, %eax
    movl 116(%rdi), %edx
    andl $0xFFFFFFC0, %edx
    orl %edx, %eax
    movl %eax, -8(%rsp)
    ldmxcsr -8(%rsp)
    fldcw 112(%rdi)
    movq 8(%rdi), %rcx
    movq 24(%rdi), %rbx
    movq 40(%rdi), %rbp
    movq 48(%rdi), %r8
    movq 56(%rdi), %r9
    movq 64(%rdi), %r10
    movq 72(%rdi), %r11
    movq 80(%rdi), %r12
    movq 88(%rdi), %r13
    movq 96(%rdi), %r14
    movq 104(%rdi), %r15
    movq 32(%rdi), %rsp
    movq 16(%rdi), %rdx
    movq %rdx, (%rsp)
    movl $1, %eax
    ret
    .cfi_endproc
    .size vt_fiber_longjmp, .-vt_fiber_longjmp

// void vt_fiber_switch_entry(start record, load floating-point state)
    .globl vt_fiber_switch_entry
    .type vt_fiber_switch_entry, @function
vt_fiber_switch_entry:
    .cfi_startproc
    // Read the whole record first: it may lie on the stack about to be reused.
    movq 0(%rdi), %r11
    movq 8(%rdi), %r10
    movq 16(%rdi), %r9
    movq 24(%rdi), %r8
    movq 32(%rdi), %rdx
    movzwl 40(%rdi), %ecx
    movl 44(%rdi), %eax
    movq %r8, %rsp
    xorl %ebp, %ebp
    .cfi_undefined rip
    testq %rdx, %rdx
    jz 1f
    movl $2, (%rdx)
1:
    // Tell the runtime the fiber is on its stack (the sanitizer's stack-switch
    // bookkeeping); it keeps the values read from the record.
    pushq %r11
    pushq %r10
    pushq %r9
    pushq %rsi
    pushq %rcx
    pushq %rax
    call vt_fiber_arrived@PLT
    popq %rax
    popq %rcx
    popq %rsi
    popq %r9
    popq %r10
    popq %r11
    testl %esi, %esi
    jz 2f
    subq $16, %rsp
    movl %eax, 0(%rsp)
    movw %cx, 8(%rsp)
    ldmxcsr 0(%rsp)
    fldcw 8(%rsp)
    addq $16, %rsp
2:
    emms
    cmpb $0, vt_fiber_use_avx(%rip)
    je 3f
    vzeroall
    jmp 4f
3:
    pxor %xmm0, %xmm0
    pxor %xmm1, %xmm1
    pxor %xmm2, %xmm2
    pxor %xmm3, %xmm3
    pxor %xmm4, %xmm4
    pxor %xmm5, %xmm5
    pxor %xmm6, %xmm6
    pxor %xmm7, %xmm7
    pxor %xmm8, %xmm8
    pxor %xmm9, %xmm9
    pxor %xmm10, %xmm10
    pxor %xmm11, %xmm11
    pxor %xmm12, %xmm12
    pxor %xmm13, %xmm13
    pxor %xmm14, %xmm14
    pxor %xmm15, %xmm15
4:
    movq %r10, %rdi
    movq %r9, %rsi
    xorl %eax, %eax
    xorl %ebx, %ebx
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    xorl %r10d, %r10d
    xorl %r12d, %r12d
    xorl %r13d, %r13d
    xorl %r14d, %r14d
    xorl %r15d, %r15d
    call *%r11
    // The entry function returned: that ends the fiber world with quit code 1.
    movl $1, %edi
    call vt_fiber_force_quit@PLT
    ud2
    .cfi_endproc
    .size vt_fiber_switch_entry, .-vt_fiber_switch_entry

    .data
    .globl vt_fiber_use_avx
    .type vt_fiber_use_avx, @object
vt_fiber_use_avx:
    .byte 0
    .size vt_fiber_use_avx, 1

    .section .note.GNU-stack, "", @progbits
