// Walker-style loads for the emulation tests.
//   walker_load(guest base, output, index): output[0x10] = guest[base + index*4 + 8]
//   walker_load_rdi(guest base, output): stores through rdi instead of rsi
        .intel_syntax noprefix
        .text
        .globl walker_load
        .type walker_load, @function
walker_load:
        mov rax, rdi
        mov r9, rdx
        .globl walker_load_insn
walker_load_insn:
        mov r10d, dword ptr [rax + r9 * 4 + 8]
        mov dword ptr [rsi + 0x10], r10d
        ret
        .size walker_load, . - walker_load

        .globl walker_load_rdi
        .type walker_load_rdi, @function
walker_load_rdi:
        mov rax, rdi
        mov rdi, rsi
        mov r10d, dword ptr [rax + 8]
        mov dword ptr [rdi + 0x10], r10d
        ret
        .size walker_load_rdi, . - walker_load_rdi

        .section .note.GNU-stack, "", @progbits
