# Copies the built helper beside the generated sources, writes its SHA-256 and an assembly file that
# includes its bytes; run at build time with -DHELPER=<file> -DOUT_DIR=<dir> [-DCOFF=ON for a Windows object].
file(MAKE_DIRECTORY ${OUT_DIR})
file(COPY_FILE ${HELPER} ${OUT_DIR}/korvu-ssh-helper.bin)
file(SHA256 ${OUT_DIR}/korvu-ssh-helper.bin digest)
file(WRITE ${OUT_DIR}/embedded_helper_sha256.inc "\"${digest}\"\n")
if(COFF)
  set(section ".section .rdata,\"dr\"")
  set(stack_note "")
else()
  set(section ".section .rodata.korvu_embedded_helper,\"a\"")
  set(stack_note "    .section .note.GNU-stack,\"\",@progbits\n")
endif()
file(WRITE ${OUT_DIR}/embedded_helper_data.S
"    ${section}
    .balign 16
    .globl korvu_embedded_helper_begin
korvu_embedded_helper_begin:
    .incbin \"${OUT_DIR}/korvu-ssh-helper.bin\"
    .globl korvu_embedded_helper_end
korvu_embedded_helper_end:
    .byte 0
${stack_note}")
