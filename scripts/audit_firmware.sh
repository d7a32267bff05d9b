#!/usr/bin/env bash
# Fails when a firmware object references the host allocator or fortified
# stdio: firmware memory must come from the core heap, its output from the
# per-thread routing. Also fails when the firmware or any further archive
# given (lwIP) needs a semaphore from the IP stack's port, which has none.
set -euo pipefail
lib=$1
forbidden='(malloc|free|calloc|realloc|reallocarray|strdup|strndup|memalign|posix_memalign|aligned_alloc|valloc|_Znwm|_Znam|_ZnwmRKSt9nothrow_t|_ZnamRKSt9nothrow_t|_ZnwmSt11align_val_t|_ZnamSt11align_val_t|_ZdlPv.*|_ZdaPv.*|__.*_chk)'
hits=$(nm -A -u "$lib" | awk '{print $1, $NF}' | grep -E " ${forbidden}\$" || true)
if [ -n "$hits" ]; then
  echo "firmware audit: host allocator or fortified stdio referenced:" >&2
  echo "$hits" | sed 's/^/  /' >&2
  exit 1
fi
sem_hits=$(for a in "$@"; do [ -n "$a" ] && nm -A -u "$a" | awk '{print $1, $NF}'; done | grep -E " (sys_sem_|sys_arch_sem_).*\$" || true)
if [ -n "$sem_hits" ]; then
  echo "firmware audit: the IP stack's port has no semaphores, yet these need one:" >&2
  echo "$sem_hits" | sed 's/^/  /' >&2
  exit 1
fi
