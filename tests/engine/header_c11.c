/* Compiles the engine headers as strict C11. */
#include "tavo_engine_testing.h"

int tavo_engine_header_c11_check(void);
int tavo_engine_header_c11_check(void) {
    message *msg = new_message(TAVO_dir_outgoing);
    free_message(msg);
    return (int)sizeof(Tavo_identity);
}
