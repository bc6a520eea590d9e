# The physical limit of a greeting: write(2) the line, exit_group(2), and
# nothing else: no C library, no start files, no relocations.
    .globl _start
    .text
_start:
    mov     $1, %eax            # write(1, line, 14)
    mov     $1, %edi
    lea     line(%rip), %rsi
    mov     $14, %edx
    syscall
    mov     $231, %eax          # exit_group(0)
    xor     %edi, %edi
    syscall

    .section .rodata
line:
    .ascii  "Hello, World!\n"

    .section .note.GNU-stack, "", @progbits
