// The ELF start-up hooks of the Linux executable, for the CET marking.
//
// The executable is marked as compatible with indirect-branch tracking
// (IBT) and shadow stacks. Every object of ours is built for both
// (-fcf-protection=full), but Debian 12's C start files are not: their
// _init and _fini begin without the ENDBR64 instruction that an indirectly
// called function needs, and the C library calls the DT_INIT and DT_FINI
// entries indirectly. The link points those entries here instead
// (-Wl,-init,-fini); _init and _fini had nothing to do (constructors run
// from .init_array), and neither do these.
extern "C" {
void quarry_elf_init() {}
void quarry_elf_fini() {}
}
