// What the simulator library and the vexo-sim command share: the refusal
// codes, net id text, the state directory and the registry write record, in
// the C library alone, so that libMoVexoDll.so stays free of libstdc++.
#ifndef KEYSTOW_VEXO_SIM_COMMON_H
#define KEYSTOW_VEXO_SIM_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Refusal codes of the simulated library and registry service (README.md).
enum sim_error_code : uint32_t {
    SIM_ERR_WRONG_PORT = 0x6,           // no service at that port: only 10000 exists
    SIM_ERR_INDEX_GROUP = 0x702,        // index group other than 200
    SIM_ERR_INDEX_OFFSET = 0x703,       // index offset other than 0
    SIM_ERR_RECORD_TOO_LONG = 0x705,    // record longer than sim_max_record_length
    SIM_ERR_PATH_UNTERMINATED = 0x710,  // no zero byte after the key path
    SIM_ERR_NAME_UNTERMINATED = 0x711,  // no zero byte after the value name
    SIM_ERR_TYPE_INCOMPLETE = 0x712,    // fewer than 4 bytes left for the type
    SIM_ERR_STRING_UNTERMINATED = 0x713,// type 1 data that do not end with a zero byte
    SIM_ERR_DWORD_SIZE = 0x714,         // type 4 data that are not exactly 4 bytes
    SIM_ERR_NULL_POINTER = 0x741,       // null address or null data
    SIM_FAULT_DEFAULT_ADDRESS = 0x745,  // injected address fault without =CODE
    SIM_FAULT_DEFAULT_WRITE = 0x746,    // injected write fault without =CODE
    SIM_ERR_PORT_NOT_OPEN = 0x748,      // handle never opened, or already closed
    SIM_ERR_STATE_DIR = 0x750,          // state directory not named, not made, or unsafe
    SIM_ERR_JOURNAL = 0x751,            // journal not opened, locked or written
};

// Longest record the registry service accepts; its journal line, twice as
// long, is written in pieces of at most sim_journal_piece bytes.
const uint32_t sim_max_record_length = 1u << 30;
const size_t sim_journal_piece = 1u << 20;

// The local system's net id when VEXO_SIM_NETID is unset.
const uint8_t sim_default_net_id[6] = {127, 0, 0, 1, 1, 1};

// Longest net id text: six numbers of three digits and five dots.
const size_t sim_net_id_text_max = 23;

// Writes the dotted decimal form and a terminating zero into text (at least
// sim_net_id_text_max + 1 bytes); returns its length.
size_t sim_format_net_id(const uint8_t net_id[6], char* text);

// Value of a hexadecimal digit of either case, or -1 for any other character.
int sim_hex_digit(char c);

// The two lowercase hexadecimal digits of every byte value, as the journal
// and vexo-sim show write them: one two-byte copy per byte, the bulk of the
// cost of a large value (snprintf's "%02x" is about seven times slower).
struct sim_hex_pair_table {
    char digits[256][2];
    constexpr sim_hex_pair_table() : digits()
    {
        const char hex[] = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            digits[i][0] = hex[i >> 4];
            digits[i][1] = hex[i & 15];
        }
    }
};
constexpr sim_hex_pair_table sim_hex_pairs;

// Takes a lock of the given type (F_RDLCK or F_WRLCK) on the whole file,
// waiting for it through interrupting signals; false with errno set.
bool sim_lock_whole_file(int fd, short type);

// Returns the value of an environment variable, or null when it is unset or empty.
const char* sim_getenv(const char* name);

// Which variable named the state directory, which decides what of it may be
// made: with VEXO_SIM_DIR the directory alone, with XDG_STATE_HOME also its
// missing parents, with HOME the missing directories below the home, which
// must exist.
enum sim_state_origin : uint8_t { sim_origin_own, sim_origin_xdg, sim_origin_home };

struct sim_state_place {
    sim_state_origin origin;
    size_t home_length;  // with sim_origin_home: the length of $HOME, which begins the name
};

// Names the state directory from VEXO_SIM_DIR, $XDG_STATE_HOME/vexo-sim or
// $HOME/.local/state/vexo-sim, and sets *place to say which; false when none
// is set or the name does not fit.
bool sim_state_dir(char* dir, size_t capacity, sim_state_place* place);

// Writes into why one line, without its line break, that says why
// sim_state_dir found no state directory.
void sim_explain_no_state_dir(char* why, size_t capacity);

// Opens the state directory dir, trailing slashes ignored, and checks on the
// open descriptor, so that nothing can be swapped in between, that it is no
// symbolic link, a directory, the effective user's and writable by nobody
// else; with create, a missing one is made with mode 0700, and so are the
// missing directories that place allows (never a home directory), and an
// existing one keeps its mode.
// Returns the descriptor, for sim_open_state_file and for the caller to close,
// or -1 with errno set (ENOENT missing, ELOOP a link, EPERM another's or
// writable by others, ENOTDIR no directory, or what open or mkdir said) and
// "<dir>: <what is wrong>" in why, followed, for a directory that no
// VEXO_SIM_DIR named, by the advice to set it.
int sim_open_state_dir(const char* dir, const sim_state_place& place, bool create, char* why,
                       size_t why_capacity);

// Opens the file name in the state directory open as dir_fd, whose path dir
// names it in why, never through a symbolic link (ELOOP) and with mode 0600
// for a file it creates; -1 with errno set and "<dir>/<name>: <what is
// wrong>" in why on failure.
int sim_open_state_file(int dir_fd, const char* dir, const char* name, int flags, char* why,
                        size_t why_capacity);

// True for the errno values with which the two functions above refuse a
// directory or file as unsafe, not merely missing or unusable.
bool sim_refused_as_unsafe(int error);

// Sets *whole to the length of the journal open as fd, size bytes long,
// without the text after its last line break, which a writer that died left,
// reading backwards through scratch; false with errno set when a read fails.
bool sim_whole_lines_length(int fd, off_t size, char* scratch, size_t scratch_size, off_t* whole);

// One registry write record, its parts pointing into it: key path, zero,
// value name, zero, 4-byte type (least significant byte first), data.
struct sim_record {
    const uint8_t* path;
    size_t path_length;
    const uint8_t* name;
    size_t name_length;
    uint32_t type;
    const uint8_t* data;
    size_t data_length;
};

// Splits a record into its parts; returns 0 or the code of its structural
// fault, leaving the rules of each type to the caller.
uint32_t sim_decode_record(const uint8_t* bytes, size_t length, sim_record* record);

#endif
