// Fibers: every task (and the reset context) runs on a host stack of its
// own, all on the core's one host thread. The x86-64 switch saves only the
// callee-saved registers, the SSE/x87 control words and the stack pointer;
// other architectures fall back to ucontext. AddressSanitizer is told about
// every switch, and errno is kept per fiber.
#include "sim_fatal.h"
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIMK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(SIMK_ASAN)
#define SIMK_ASAN 1
#endif

#ifdef SIMK_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace simk {

namespace {

// Host stacks are larger than the target's: the host C library and
// sanitizer frames need the room.
#ifdef SIMK_ASAN
constexpr size_t kStackSize = 1024 * 1024;
#else
constexpr size_t kStackSize = 256 * 1024;
#endif
constexpr uint64_t kPattern = 0xA5A5A5A5A5A5A5A5ull;

Fiber* g_pool = nullptr;
Fiber* g_live = nullptr;
size_t g_page = 0;

void live_add(Fiber* f) {
    f->live_prev = nullptr;
    f->live_next = g_live;
    if(g_live) g_live->live_prev = f;
    g_live = f;
}

void live_remove(Fiber* f) {
    if(f->live_prev) f->live_prev->live_next = f->live_next;
    else g_live = f->live_next;
    if(f->live_next) f->live_next->live_prev = f->live_prev;
    f->live_prev = f->live_next = nullptr;
}

#ifdef SIMK_ASAN
__attribute__((no_sanitize_address))
#endif
uint8_t* lowest_dirty(const Fiber* f) {
    const volatile uint64_t* p = reinterpret_cast<const volatile uint64_t*>(f->stack_lo);
    const volatile uint64_t* end = reinterpret_cast<const volatile uint64_t*>(f->stack_hi);
    while(p < end && *p == kPattern) ++p;
    return reinterpret_cast<uint8_t*>(const_cast<uint64_t*>(p));
}

#ifdef SIMK_ASAN
__attribute__((no_sanitize_address))
#endif
void fill_pattern(uint8_t* from, uint8_t* to) {
    volatile uint64_t* p = reinterpret_cast<volatile uint64_t*>(from);
    volatile uint64_t* end = reinterpret_cast<volatile uint64_t*>(to);
    while(p < end) *p++ = kPattern;
}

Fiber* stack_new() {
    if(g_page == 0) g_page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    Fiber* f = new Fiber();
    f->map_size = kStackSize + g_page;
    constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK;
    void* m = MAP_FAILED;
#ifdef MAP_32BIT
    // Low, like the rest of firmware memory: a task's stack addresses fit
    // the target's 32 bits.
    m = mmap(nullptr, f->map_size, PROT_READ | PROT_WRITE, kFlags | MAP_32BIT, -1, 0);
#endif
    if(m == MAP_FAILED) m = mmap(nullptr, f->map_size, PROT_READ | PROT_WRITE, kFlags, -1, 0);
    if(m == MAP_FAILED) {
        std::perror("sim: fiber stack mmap");
        sim_fatal();
    }
    f->map_base = static_cast<uint8_t*>(m);
    mprotect(f->map_base, g_page, PROT_NONE); // guard page below the stack
    f->stack_lo = f->map_base + g_page;
    f->stack_hi = f->map_base + f->map_size;
    fill_pattern(f->stack_lo, f->stack_hi);
    return f;
}

// Called first thing on every fiber after it gains the CPU.
void after_switch(Fiber* self) {
#ifdef SIMK_ASAN
    const void* from_bottom = nullptr;
    size_t from_size = 0;
    __sanitizer_finish_switch_fiber(self->asan_fake, &from_bottom, &from_size);
    if(g.switch_from && g.switch_from->is_host) {
        g.switch_from->asan_bottom = from_bottom;
        g.switch_from->asan_size = from_size;
    }
#endif
    errno = self->saved_errno;
    // A dying fiber that stopped for the harness (the run's time ran out
    // before its last switch) is still where the next run resumes.
    if(g.zombie && g.zombie != self && g.zombie != g.resume) {
        Fiber* z = g.zombie;
        g.zombie = nullptr;
        fiber_release(z);
    }
}

extern "C" void simk_fiber_trampoline(Fiber* self) {
    self->asan_fake = nullptr;
    after_switch(self);
    self->entry(self->arg);
    std::fprintf(stderr, "sim: fiber entry returned\n");
    sim_fatal();
}

} // namespace

#if defined(__x86_64__)
extern "C" void simk_ctx_switch(void** save_sp, void* load_sp);
extern "C" void simk_ctx_entry();
__asm__(
    ".text\n"
    ".globl simk_ctx_switch\n"
    ".type simk_ctx_switch,@function\n"
    "simk_ctx_switch:\n"
    "  pushq %rbp\n"
    "  pushq %rbx\n"
    "  pushq %r12\n"
    "  pushq %r13\n"
    "  pushq %r14\n"
    "  pushq %r15\n"
    "  subq $8, %rsp\n"
    "  stmxcsr (%rsp)\n"
    "  fnstcw 4(%rsp)\n"
    "  movq %rsp, (%rdi)\n"
    "  movq %rsi, %rsp\n"
    "  ldmxcsr (%rsp)\n"
    "  fldcw 4(%rsp)\n"
    "  addq $8, %rsp\n"
    "  popq %r15\n"
    "  popq %r14\n"
    "  popq %r13\n"
    "  popq %r12\n"
    "  popq %rbx\n"
    "  popq %rbp\n"
    "  ret\n"
    ".size simk_ctx_switch,.-simk_ctx_switch\n"
    ".globl simk_ctx_entry\n"
    ".type simk_ctx_entry,@function\n"
    "simk_ctx_entry:\n"
    "  movq %r12, %rdi\n"
    "  callq *%r13\n"
    "  ud2\n"
    ".size simk_ctx_entry,.-simk_ctx_entry\n"
    ".section .note.GNU-stack,\"\",@progbits\n"
    ".text\n");

namespace {
void init_frame(Fiber* f) {
    uint64_t* top = reinterpret_cast<uint64_t*>(reinterpret_cast<uintptr_t>(f->stack_hi) & ~uintptr_t(15));
    uint64_t* sp = top - 8;
    sp[0] = 0x037F00001F80ull;                                      // mxcsr, x87 control word
    sp[1] = 0;                                                      // r15
    sp[2] = 0;                                                      // r14
    sp[3] = reinterpret_cast<uint64_t>(&simk_fiber_trampoline);     // r13
    sp[4] = reinterpret_cast<uint64_t>(f);                          // r12
    sp[5] = 0;                                                      // rbx
    sp[6] = 0;                                                      // rbp
    sp[7] = reinterpret_cast<uint64_t>(&simk_ctx_entry);            // return address
    f->sp = sp;
}
void raw_switch(Fiber* from, Fiber* to) { simk_ctx_switch(&from->sp, to->sp); }
} // namespace
#else
namespace {
void uctx_entry(unsigned lo, unsigned hi) {
    Fiber* f = reinterpret_cast<Fiber*>((static_cast<uintptr_t>(hi) << 32) | lo);
    simk_fiber_trampoline(f);
}
ucontext_t* uctx_of(Fiber* f) {
    if(!f->uctx) f->uctx = new ucontext_t();
    return static_cast<ucontext_t*>(f->uctx);
}
void init_frame(Fiber* f) {
    ucontext_t* u = uctx_of(f);
    getcontext(u);
    u->uc_stack.ss_sp = f->stack_lo;
    u->uc_stack.ss_size = static_cast<size_t>(f->stack_hi - f->stack_lo);
    u->uc_link = nullptr;
    const uintptr_t p = reinterpret_cast<uintptr_t>(f);
    makecontext(u, reinterpret_cast<void (*)()>(&uctx_entry), 2, static_cast<unsigned>(p & 0xFFFFFFFFu),
                static_cast<unsigned>(p >> 32));
}
void raw_switch(Fiber* from, Fiber* to) { swapcontext(uctx_of(from), uctx_of(to)); }
} // namespace
#endif

size_t fiber_stack_size() { return kStackSize; }

Fiber* fiber_create(void (*entry)(void*), void* arg) {
    Fiber* f = g_pool;
    if(f) {
        g_pool = f->pool_next;
#ifdef SIMK_ASAN
        __asan_unpoison_memory_region(f->stack_lo, static_cast<size_t>(f->stack_hi - f->stack_lo));
#endif
        fill_pattern(lowest_dirty(f), f->stack_hi);
    } else {
        f = stack_new();
    }
    f->pool_next = nullptr;
    f->entry = entry;
    f->arg = arg;
    f->saved_errno = 0;
    f->dying = false;
    f->is_host = false;
    f->asan_fake = nullptr;
    f->asan_bottom = f->stack_lo;
    f->asan_size = static_cast<size_t>(f->stack_hi - f->stack_lo);
    init_frame(f);
    live_add(f);
    return f;
}

void fiber_release(Fiber* f) {
    if(!f || f->is_host) return;
    live_remove(f);
    f->pool_next = g_pool;
    g_pool = f;
}

void fiber_release_all() {
    while(g_live) fiber_release(g_live);
    g.zombie = nullptr;
}

size_t fiber_stack_used(const Fiber* f) {
    if(!f || f->is_host) return 0;
    return static_cast<size_t>(f->stack_hi - lowest_dirty(f));
}

void fiber_switch_to(Fiber* to) {
    Fiber* from = g.running;
    if(from == to) return;
    from->saved_errno = errno;
    g.switch_from = from;
    g.running = to;
#ifdef SIMK_ASAN
    // Leaving the host lets the core allocate without leak reports: fibers
    // abandoned by a reset keep their last objects, as on a reset target.
    if(from->is_host) __lsan_disable();
    if(to->is_host) __lsan_enable();
    __sanitizer_start_switch_fiber(from->dying ? nullptr : &from->asan_fake, to->asan_bottom,
                                   to->asan_size);
#endif
    raw_switch(from, to);
    after_switch(from);
}

} // namespace simk
