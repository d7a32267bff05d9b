#pragma once
// The growable, heap-backed text used for all text building.
//
// The text is always NUL-terminated and its size counts bytes. A string
// belongs to one thread at a time. Misuse (a NULL handle or text, an index or
// range beyond the text) stops the system with the broken condition as the
// crash message; so does running out of memory while growing.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct MivoString;

// Position result when nothing is found.
constexpr size_t MIVO_STRING_FAILURE = 0xFFFFFFFFu;

MivoString* mivo_string_alloc();
MivoString* mivo_string_alloc_set(const MivoString* source);
MivoString* mivo_string_alloc_set_str(const char* text);
void mivo_string_free(MivoString* string);
// Empties the string and releases its heap buffer.
void mivo_string_reset(MivoString* string);
// The destination takes over the source's text; the source handle is freed.
void mivo_string_move(MivoString* destination, MivoString* source);

// Valid until the string is next changed or freed.
const char* mivo_string_get_cstr(const MivoString* string);
size_t mivo_string_size(const MivoString* string);
bool mivo_string_empty(const MivoString* string);
char mivo_string_get_char(const MivoString* string, size_t index);
size_t mivo_string_hash(const MivoString* string);
int mivo_string_cmp(const MivoString* a, const MivoString* b);
int mivo_string_cmp_str(const MivoString* a, const char* b);
bool mivo_string_equal(const MivoString* a, const MivoString* b);
bool mivo_string_start_with(const MivoString* string, const MivoString* prefix);
// Index of the first occurrence at or after start (at most the size), or
// MIVO_STRING_FAILURE.
size_t mivo_string_search_str(const MivoString* string, const char* needle, size_t start);
size_t mivo_string_search_char(const MivoString* string, char c, size_t start);

void mivo_string_set(MivoString* string, const MivoString* source);
void mivo_string_set_str(MivoString* string, const char* text);
// The part of the source from offset (at most its size), cut at its end.
void mivo_string_set_n(MivoString* string, const MivoString* source, size_t offset, size_t length);
void mivo_string_push_back(MivoString* string, char c);
void mivo_string_cat(MivoString* string, const MivoString* other);
void mivo_string_cat_str(MivoString* string, const char* text);

// Replace (or, for cat, append) the text by the formatted text and return
// the formatted length. A formatting error leaves the string empty (for cat:
// unchanged) and returns the negative result. Only the cat forms may be given
// the string's own text as an argument.
int mivo_string_printf(MivoString* string, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int mivo_string_vprintf(MivoString* string, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
int mivo_string_cat_printf(MivoString* string, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int mivo_string_cat_vprintf(MivoString* string, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Replaces the len bytes at pos (pos + len at most the size) by the text.
void mivo_string_replace_at(MivoString* string, size_t pos, size_t len, const char* replacement);
// Keeps the first index bytes.
void mivo_string_left(MivoString* string, size_t index);
// Drops the first index bytes.
void mivo_string_right(MivoString* string, size_t index);
// mivo_string_right by index, then mivo_string_left by size.
void mivo_string_mid(MivoString* string, size_t index, size_t size);
// Removes leading and trailing bytes that occur in the set.
void mivo_string_trim(MivoString* string, const char* set);
