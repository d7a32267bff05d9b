/* Object store on a 40 KB flash area: objects (data of up to 4092 bytes, or
 * 32-bit counters) under 20-bit keys. Every operation runs between the
 * firmware's lock hooks nvm3_lockBegin and nvm3_lockEnd. Status 0 is success,
 * NVM3_ERR_KEY_NOT_FOUND that there is no live object under the key. */
#ifndef NVM3_H
#define NVM3_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t Ecode_t;
typedef uint32_t nvm3_ObjectKey_t;

#define NVM3_OK                  ((Ecode_t)0x00)
#define NVM3_ERR_NOT_OPENED      ((Ecode_t)0x21)
#define NVM3_ERR_PARAMETER       ((Ecode_t)0x22)
#define NVM3_ERR_KEY_INVALID     ((Ecode_t)0x23)
#define NVM3_ERR_OBJECT_SIZE     ((Ecode_t)0x24)
#define NVM3_ERR_READ_SIZE       ((Ecode_t)0x25)
#define NVM3_ERR_OBJECT_TYPE     ((Ecode_t)0x26)
#define NVM3_ERR_STORAGE_FULL    ((Ecode_t)0x27)
#define NVM3_ERR_FLASH           ((Ecode_t)0x28) /* no power, or the flash failed */
#define NVM3_ERR_KEY_NOT_FOUND   ((Ecode_t)0x2D)

#define NVM3_KEY_MASK            ((nvm3_ObjectKey_t)0xFFFFFu)
#define NVM3_KEY_MIN             ((nvm3_ObjectKey_t)0u)
#define NVM3_KEY_MAX             NVM3_KEY_MASK
#define NVM3_MAX_OBJECT_SIZE     4092u

#define NVM3_OBJECTTYPE_DATA     0u
#define NVM3_OBJECTTYPE_COUNTER  1u

typedef struct {
    size_t flash_size;      /* bytes of the flash area */
    size_t cache_entries;   /* object cache size */
    size_t max_object_size; /* largest data object */
} nvm3_Init_t;

typedef struct nvm3_Handle nvm3_Handle_t;

/* The default instance and its settings (40 KB, 200 cache entries, 4092). */
extern nvm3_Handle_t* const nvm3_defaultHandle;
extern const nvm3_Init_t* const nvm3_defaultInit;

Ecode_t nvm3_open(nvm3_Handle_t* h, const nvm3_Init_t* init);
Ecode_t nvm3_close(nvm3_Handle_t* h);
Ecode_t nvm3_initDefault(void);
Ecode_t nvm3_deinitDefault(void);
/* Opens and closes are counted: the store closes at the close that matches
 * its first open. Whether the default instance is open: */
bool nvm3_defaultIsOpen(void);

/* Type (data or counter) and length (4 for a counter) of the live object. */
Ecode_t nvm3_getObjectInfo(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* type, size_t* len);
/* Reads the first `len` bytes of a data object (`len` at most its length). */
Ecode_t nvm3_readData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t len);
Ecode_t nvm3_readPartialData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t ofs, size_t len);
/* Creates or replaces the object (whatever its type was) with `len` bytes. */
Ecode_t nvm3_writeData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, const void* value, size_t len);
Ecode_t nvm3_readCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* value);
Ecode_t nvm3_writeCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t value);
/* Adds one; `newValue` may be null. */
Ecode_t nvm3_incrementCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* newValue);
Ecode_t nvm3_deleteObject(nvm3_Handle_t* h, nvm3_ObjectKey_t key);

/* Keys of live (or deleted) objects in [keyMin, keyMax], ascending, at most
 * `keyListSize` of them; with no list, only the count. */
size_t nvm3_enumObjects(nvm3_Handle_t* h, nvm3_ObjectKey_t* keyListPtr, size_t keyListSize,
                        nvm3_ObjectKey_t keyMin, nvm3_ObjectKey_t keyMax);
size_t nvm3_enumDeletedObjects(nvm3_Handle_t* h, nvm3_ObjectKey_t* keyListPtr, size_t keyListSize,
                               nvm3_ObjectKey_t keyMin, nvm3_ObjectKey_t keyMax);
size_t nvm3_countObjects(nvm3_Handle_t* h);
/* Erases every page: all objects and delete marks are gone. */
Ecode_t nvm3_eraseAll(nvm3_Handle_t* h);

/* The firmware's lock hooks, called around every operation above. */
void nvm3_lockBegin(void);
void nvm3_lockEnd(void);

#ifdef __cplusplus
}
#endif

#endif
