/*
 * Implements a byte string that keeps up to 6 characters plus terminator inside the object and
 * moves to a heap buffer once it grows beyond that. A capacity of zero marks the inline form, and
 * data and capacity choose between the local array and the heap pointer on that basis. Every
 * change goes through reserve, which grows by half again, at least to 16 bytes, and moves along
 * any source pointer that lay inside the old text. That way assigning, appending or setting from
 * the string's own bytes still works. The printf forms format into a separate temporary string and
 * then move or append it.
 */
#include "mivo/core/mivo_string.h"

#include "mivo/core/check.h"
#include "mivo/core/memmgr.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>

// Short texts live in the object itself; longer ones in a heap buffer that
// grows on demand. 32-bit counts keep the object in the same 24-byte heap
// block as on the chip.
struct MivoString {
    uint32_t size;
    uint32_t capacity; // heap buffer bytes, terminator included; 0 while inline
    union {
        char* heap;
        char local[8];
    } text;
};
// The union puts the 8-byte inline array over the heap pointer, so the whole object is 16 bytes
// both on a 64-bit host and on the 32-bit chip.
static_assert(sizeof(MivoString) <= 16, "one 24-byte heap block");

namespace {

// Texts of up to 6 bytes need no heap buffer.
constexpr size_t kInlineBytes = 7;
static_assert(kInlineBytes <= sizeof(MivoString::text.local));
// Heap buffers start at this size and grow by half again.
constexpr size_t kMinimumHeapBytes = 16;

// Every misuse check below stops the system with the given text instead of returning an error.
inline void require(bool condition, const char* expression) {
    if(!condition) mivo_crash(expression);
}

inline void require_handle(const MivoString* string) {
    require(string != nullptr, "v != ((void *)0)");
}

inline void require_text(const char* text) {
    require(text != nullptr, "str != ((void *)0)");
}

// Every read and write goes through this selection, so code never has to know which storage form
// is active.
char* data(MivoString* string) {
    return string->capacity == 0 ? string->text.local : string->text.heap;
}

const char* data(const MivoString* string) {
    return string->capacity == 0 ? string->text.local : string->text.heap;
}

// Inline capacity is 7 bytes including the terminator, so "abcdef" fits and "abcdefg" forces a
// heap buffer.
size_t capacity(const MivoString* string) {
    return string->capacity == 0 ? kInlineBytes : string->capacity;
}

std::string_view view(const MivoString* string) {
    return {data(string), string->size};
}

// Whether text points into the string's own bytes (terminator included).
bool aliases(const MivoString* string, const char* text) {
    const auto begin = reinterpret_cast<uintptr_t>(data(string));
    const auto at = reinterpret_cast<uintptr_t>(text);
    // The upper bound is inclusive, so a pointer to the terminator also counts, for example an
    // empty tail passed as text.
    return at >= begin && at <= begin + string->size;
}

// Makes room for `bytes` bytes, terminator included. A pointer into the old
// text is moved along with it.
void reserve(MivoString* string, size_t bytes, const char** inner = nullptr) {
    // Example: a heap buffer of 16 bytes asked for 20 grows to 24 (16 + 8); inline storage asked
    // for 9 grows to 16, because 7 + 3 is below the minimum.
    if(bytes <= capacity(string)) return;
    // The offset has to be taken before realloc, since the old buffer may be released once the
    // block moves.
    const bool rebase = inner != nullptr && aliases(string, *inner);
    const size_t offset = rebase ? static_cast<size_t>(*inner - data(string)) : 0;

    size_t grown = capacity(string) + capacity(string) / 2;
    if(grown < kMinimumHeapBytes) grown = kMinimumHeapBytes;
    if(grown < bytes) grown = bytes;

    char* buffer = nullptr;
    if(string->capacity == 0) {
        buffer = static_cast<char*>(mivo_malloc(grown));
        // Copies size + 1 bytes so the terminator comes along; the inline bytes are then
        // overwritten by the heap pointer.
        std::memcpy(buffer, string->text.local, string->size + 1);
    } else {
        buffer = static_cast<char*>(mivo_realloc(string->text.heap, grown));
    }
    // The heap refuses sizes from bit 31 up, so the capacity fits.
    string->text.heap = buffer;
    string->capacity = static_cast<uint32_t>(grown);
    // The caller's source pointer now points into the new buffer at the same offset.
    if(rebase) *inner = buffer + offset;
}

void set_size(MivoString* string, size_t size) {
    string->size = static_cast<uint32_t>(size);
    // Callers must already have room for size + 1 bytes, because the terminator is written at
    // data[size].
    data(string)[size] = '\0';
}

void assign(MivoString* string, const char* text, size_t length) {
    // Passing &text lets reserve rebase a source that lies inside this string, as in set_n from
    // itself.
    reserve(string, length + 1, &text);
    // memmove, because the source may overlap the destination when the string copies part of
    // itself.
    std::memmove(data(string), text, length);
    set_size(string, length);
}

void append(MivoString* string, const char* text, size_t length) {
    const size_t size = string->size;
    // Example: "ab" appended to itself reserves 5 bytes, still inline, then copies the 2 bytes to
    // offset 2, giving "abab".
    reserve(string, size + length + 1, &text);
    std::memmove(data(string) + size, text, length);
    set_size(string, size + length);
}

__attribute__((format(printf, 2, 0))) int format_into(
    MivoString* string, const char* format, va_list args) {
    va_list attempt;
    va_copy(attempt, args);
    // The first pass writes into whatever room there is; vsnprintf returns the full length even
    // when it truncates.
    int length = vsnprintf(data(string), capacity(string), format, attempt);
    va_end(attempt);
    // Example: 8 characters need 9 bytes, more than the inline 7, so reserve provides 16 and a
    // second pass on a fresh copy of args writes the whole text.
    if(length >= 0 && static_cast<size_t>(length) + 1 > capacity(string)) {
        reserve(string, static_cast<size_t>(length) + 1);
        va_copy(attempt, args);
        length = vsnprintf(data(string), capacity(string), format, attempt);
        va_end(attempt);
    }
    // A negative result leaves an empty string, since the bytes from the failed pass are not
    // counted.
    set_size(string, length < 0 ? 0 : static_cast<size_t>(length));
    return length;
}

} // namespace

MivoString* mivo_string_alloc() {
    // A zero-filled object is the empty inline text.
    return static_cast<MivoString*>(mivo_malloc(sizeof(MivoString)));
}

MivoString* mivo_string_alloc_set(const MivoString* source) {
    require_handle(source);
    MivoString* string = mivo_string_alloc();
    // The new object starts empty inline, so assign alone decides whether a heap buffer is needed.
    assign(string, data(source), source->size);
    return string;
}

MivoString* mivo_string_alloc_set_str(const char* text) {
    require_text(text);
    MivoString* string = mivo_string_alloc();
    assign(string, text, std::strlen(text));
    return string;
}

void mivo_string_free(MivoString* string) {
    require_handle(string);
    if(string->capacity != 0) mivo_free(string->text.heap);
    mivo_free(string);
}

// Freeing the heap buffer first matters, since the assignment below overwrites the only pointer to
// it.
void mivo_string_reset(MivoString* string) {
    require_handle(string);
    if(string->capacity != 0) mivo_free(string->text.heap);
    *string = MivoString{};
}

void mivo_string_move(MivoString* destination, MivoString* source) {
    require_handle(destination);
    require_handle(source);
    require(destination != source, "v1 != v2");
    if(destination->capacity != 0) mivo_free(destination->text.heap);
    *destination = *source;
    mivo_free(source);
}

const char* mivo_string_get_cstr(const MivoString* string) {
    require_handle(string);
    return data(string);
}

size_t mivo_string_size(const MivoString* string) {
    require_handle(string);
    return string->size;
}

bool mivo_string_empty(const MivoString* string) {
    require_handle(string);
    return string->size == 0;
}

char mivo_string_get_char(const MivoString* string, size_t index) {
    require_handle(string);
    require(index < string->size, "index < size");
    return data(string)[index];
}

size_t mivo_string_hash(const MivoString* string) {
    require_handle(string);
    return std::hash<std::string_view>{}(view(string));
}

int mivo_string_cmp(const MivoString* a, const MivoString* b) {
    require_handle(a);
    require_handle(b);
    // strcmp stops at the first NUL, whereas equal compares all size bytes through the views.
    return std::strcmp(data(a), data(b));
}

int mivo_string_cmp_str(const MivoString* a, const char* b) {
    require_handle(a);
    require_text(b);
    return std::strcmp(data(a), b);
}

bool mivo_string_equal(const MivoString* a, const MivoString* b) {
    require_handle(a);
    require_handle(b);
    return view(a) == view(b);
}

bool mivo_string_start_with(const MivoString* string, const MivoString* prefix) {
    require_handle(string);
    require_handle(prefix);
    return view(string).starts_with(view(prefix));
}

size_t mivo_string_search_str(const MivoString* string, const char* needle, size_t start) {
    require_handle(string);
    require_text(needle);
    require(start <= string->size, "start <= size");
    // The needle is read as a C string; a start equal to size is allowed and finds only an empty
    // needle.
    const size_t found = view(string).find(needle, start);
    return found == std::string_view::npos ? MIVO_STRING_FAILURE : found;
}

size_t mivo_string_search_char(const MivoString* string, char c, size_t start) {
    require_handle(string);
    require(start <= string->size, "start <= size");
    const size_t found = view(string).find(c, start);
    return found == std::string_view::npos ? MIVO_STRING_FAILURE : found;
}

void mivo_string_set(MivoString* string, const MivoString* source) {
    require_handle(string);
    require_handle(source);
    // Early return for self-assignment; assign would also cope, through its rebase.
    if(string == source) return;
    assign(string, data(source), source->size);
}

void mivo_string_set_str(MivoString* string, const char* text) {
    require_handle(string);
    require_text(text);
    assign(string, text, std::strlen(text));
}

void mivo_string_set_n(MivoString* string, const MivoString* source, size_t offset, size_t length) {
    require_handle(string);
    require_handle(source);
    require(offset <= source->size, "offset <= size");
    const size_t rest = source->size - offset;
    // Example: source "abcdef", offset 4, length 10 leaves rest 2, so the result is "ef".
    assign(string, data(source) + offset, length < rest ? length : rest);
}

void mivo_string_push_back(MivoString* string, char c) {
    require_handle(string);
    append(string, &c, 1);
}

void mivo_string_cat(MivoString* string, const MivoString* other) {
    require_handle(string);
    require_handle(other);
    // Passing the string itself as other works, since append rebases a source inside the string.
    append(string, data(other), other->size);
}

void mivo_string_cat_str(MivoString* string, const char* text) {
    require_handle(string);
    require_text(text);
    append(string, text, std::strlen(text));
}

int mivo_string_printf(MivoString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = mivo_string_vprintf(string, format, args);
    va_end(args);
    return length;
}

// Formats apart first: an argument may point into the string's own text,
// which growing the buffer in place would free before the second pass.
int mivo_string_vprintf(MivoString* string, const char* format, va_list args) {
    require_handle(string);
    require_text(format);
    MivoString* part = mivo_string_alloc();
    const int length = format_into(part, format, args);
    // The move frees the old text only after formatting, so arguments that point into it are still
    // readable, and it frees the temporary handle.
    mivo_string_move(string, part);
    return length;
}

int mivo_string_cat_printf(MivoString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = mivo_string_cat_vprintf(string, format, args);
    va_end(args);
    return length;
}

// Formats apart first, so the string's own text may be an argument.
int mivo_string_cat_vprintf(MivoString* string, const char* format, va_list args) {
    require_handle(string);
    require_text(format);
    MivoString* part = mivo_string_alloc();
    const int length = format_into(part, format, args);
    // On a formatting error part is empty, so nothing is appended and the string is unchanged.
    append(string, data(part), part->size);
    mivo_string_free(part);
    return length;
}

void mivo_string_replace_at(MivoString* string, size_t pos, size_t len, const char* replacement) {
    require_handle(string);
    require_text(replacement);
    require(pos <= string->size && len <= string->size - pos, "pos + len <= size");
    // The aliasing test comes before reserve, because the tail move could overwrite the
    // replacement while it is still being read.
    if(aliases(string, replacement)) {
        // Moving the tail would overwrite the text being inserted.
        MivoString* copy = mivo_string_alloc_set_str(replacement);
        mivo_string_replace_at(string, pos, len, data(copy));
        mivo_string_free(copy);
        return;
    }
    const size_t size = string->size;
    const size_t inserted = std::strlen(replacement);
    // Example: "abcdef" with pos 1, len 2 and "XYZW" gives new_size 8; "def" moves to offset 5,
    // then "XYZW" is copied to offset 1, giving "aXYZWdef".
    const size_t new_size = size - len + inserted;
    reserve(string, new_size + 1);
    char* text = data(string);
    std::memmove(text + pos + inserted, text + pos + len, size - pos - len);
    std::memcpy(text + pos, replacement, inserted);
    set_size(string, new_size);
}

void mivo_string_left(MivoString* string, size_t index) {
    require_handle(string);
    // An index at or past the size leaves the string unchanged, never an error.
    if(index < string->size) set_size(string, index);
}

void mivo_string_right(MivoString* string, size_t index) {
    require_handle(string);
    if(index >= string->size) {
        set_size(string, 0);
        return;
    }
    char* text = data(string);
    const size_t rest = string->size - index;
    // memmove, because the kept tail overlaps its new place at the front.
    std::memmove(text, text + index, rest);
    set_size(string, rest);
}

void mivo_string_mid(MivoString* string, size_t index, size_t size) {
    // Example: "abcdef" with mid(2, 3) becomes "cdef" after right, then "cde" after left.
    mivo_string_right(string, index);
    mivo_string_left(string, size);
}

void mivo_string_trim(MivoString* string, const char* set) {
    require_handle(string);
    require_text(set);
    const std::string_view text = view(string);
    const size_t first = text.find_first_not_of(set);
    // A string made only of set bytes ends up empty.
    if(first == std::string_view::npos) {
        set_size(string, 0);
        return;
    }
    const size_t last = text.find_last_not_of(set);
    // Cutting the end first keeps first valid, so the order must not be swapped. Example: " ab "
    // gives first 1 and last 2; left(3) gives " ab", then right(1) gives "ab".
    mivo_string_left(string, last + 1);
    mivo_string_right(string, first);
}
