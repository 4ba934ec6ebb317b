/*
 * dkmgt: flash image and upgrade image management for devices that keep their
 * firmware in flash.
 *
 * This header is the whole contract between the library and a host program.
 * It compiles as C11 and as C++; it includes only <stdint.h> and <stddef.h>.
 *
 * Conventions: 0 is success and -1 failure in most families; the check and
 * validation families answer 1 (accepted, valid) or 0. Functions that create a
 * record or a tree return it, or null on failure; the caller releases it with
 * the matching destroy call, free, cJSON_Delete or RSA_freebn. All integers in
 * images are big-endian on every host. Diagnostics are printed on standard
 * output.
 */

/*
 * Calls by job. The header is ordered by these jobs; each call's comment names the release
 * that added it when that is not 1.0, as "(1.1)" or "(1.2)". Where two calls are named, the
 * first is the one to use; the last column names what it replaces.
 *
 * Job             Preferred call                             Replaces
 * --------------  -----------------------------------------  --------------------------------
 * build           dkmgt_firmware_build_images (1.1)          dkmgt_firmware_build_flash_binary,
 *                                                            dkmgt_firmware_build_upgrade_binary
 * model loading   dkmgt_model_load, dkmgt_model_view_get     filling dkmgt_model and
 *                 (1.2)                                      dkmgt_id_config by hand
 * inspect         dkmgt_image_inspect_new (1.2),             dkmgt_firmware_get_ptn_table,
 *                 dkmgt_image_inspect (1.1); as built:       dkmgt_flash_get_ptn_table,
 *                 dkmgt_image_verify_new (1.2),              dkmgt_firmware_get_ptn_index_table,
 *                 dkmgt_image_verify (1.1)                   dkmgt_firmwareInfo_check
 * sign            dkmgt_upgrade_sign_digest,                 -
 *                 dkmgt_upgrade_signature_store (1.1)
 * judge           dkmgt_device_upgrade_verdict (1.2),        checkFirmware2
 * (verdict)       dkmgt_upgrade_verdict (1.1)
 * plan            dkmgt_device_upgrade_plan (1.2),           -
 *                 dkmgt_upgrade_plan (1.1)
 * upgrade         dkmgt_device_upgrade_execute (1.2),        dkmgt_upgrade_run (1.1),
 *                 dkmgt_upgrade_execute (1.2)                dkmgt_firmware_upgrade, the
 *                                                            dkmgt_firmware_update_ptn* steps
 * resume          the upgrade call again, same image and     dkmgt_upgrade_run (1.1)
 *                 journal: dkmgt_device_upgrade_execute,
 *                 dkmgt_upgrade_execute (1.2); a lost
 *                 journal: dkmgt_upgrade_marker_clear (1.2)
 * status          dkmgt_device_upgrade_state (1.2),          dkmgt_upgrade_status_get (1.1)
 *                 dkmgt_upgrade_state (1.2); a journal:
 *                 dkmgt_journal_read, _extract (1.2);
 *                 landed: dkmgt_upgrade_landed (1.1)
 * flash lock      dkmgt_flash_open, dkmgt_flash_close,       dkmgt_flash_lock (1.1) with a
 *                 dkmgt_flash_check_device (1.2)             plain close
 * partitions      dkmgt_flash_ptn_read,                      dkmgt_firmware_flash_file_read_ptn,
 *                 dkmgt_flash_ptn_write (1.2)                dkmgt_firmware_flash_file_write_ptn
 * reports         dkmgt_flash_report_cloud_info,             dkmgt_firmware_flash_file_read_
 *                 dkmgt_flash_report_current (1.2)           cloud_info, dkmgt_firmware_
 *                                                            current_config_output
 * vendor keys     dkmgt_device_vendor_key_set, _add (1.2);   the built-in publicKey* texts
 *                 process-wide: dkmgt_vendor_key_set, _add
 * strong keys     dkmgt_device_strong_key_add, _clear        -
 *                 (1.2); process-wide: dkmgt_strong_key_add,
 *                 dkmgt_strong_key_clear (1.1)
 * key files       dkmgt_key_file_read_rsa,                   -
 *                 dkmgt_key_file_read_ed25519 (1.2)
 * strong .sig     dkmgt_strong_judge, dkmgt_strong_sig_parse,  dkmgt_strong_signature_verify
 *                 dkmgt_strong_sig_build,                    (1.1), away from a device
 *                 dkmgt_strong_message,
 *                 dkmgt_strong_key_id (1.2)
 * device handles  dkmgt_device_new, dkmgt_device_free (1.2)  the process-wide keys, trace
 *                                                            handler and last reason
 * messages,       dkmgt_device_last_reason, _message,        reading printed trace lines
 * reasons         _errno (1.2); per thread:
 *                 dkmgt_last_reason, dkmgt_reason_name
 *                 (1.1), dkmgt_last_message, dkmgt_last_errno
 *                 (1.2); dkmgt_check_name, dkmgt_skip_name
 *                 (1.2); dkmgt_set_trace_handler,
 *                 dkmgt_version (1.1)
 * low-level       dkmgt_ed25519_verify (1.1),                -
 * crypto          rsaVerifySignByBase64EncodePublicKeyBlob,
 *                 MD5_*, RSA_SHA*, RSA_* big numbers
 * the format's    checkFirmware2, dkmgt_firmware_upgrade,    -
 * entry points    the update steps, builders, table readers,
 *                 files, JSON, factory info, ptn header and
 *                 info records, g_local_info and the other
 *                 objects: the last sections
 */

#ifndef DKMGT_H
#define DKMGT_H

#include <stddef.h>
#include <stdint.h>

#if defined(DKMGT_BUILDING) && defined(__GNUC__)
#define DKMGT_API __attribute__((visibility("default")))
#else
#define DKMGT_API
#endif

#if defined(__GNUC__)
#define DKMGT_CHECK_RESULT __attribute__((warn_unused_result))
#else
#define DKMGT_CHECK_RESULT
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

/* ===========================================================================
 * Records of the format: partition tables and indexes, the firmware model, identity
 * lists, the device identity, check options, factory-info options, digest contexts
 * and info records (1.0). The records of a task stand beside its calls.
 * ========================================================================= */

/* One partition of a flash layout, as the custom qv head lists it. */
typedef struct {
    char name[12];   /* NUL-terminated, at most 11 characters */
    uint32_t base;   /* byte offset from the start of the flash image */
    uint32_t size;   /* bytes */
    uint32_t attr;   /* attribute word, carried but never interpreted */
    uint8_t md5[16]; /* digest recorded by the custom qv head */
} ptn_entry;

/* The partition table of a flash layout (up to 16 partitions). */
typedef struct {
    uint32_t ptn_num;
    ptn_entry ptns[16];
} ptn_table;

/* One partition carried by an upgrade image (also the on-image index entry). */
typedef struct {
    char name[12];
    uint32_t base; /* byte offset of the data from the start of the upgrade image */
    uint32_t size; /* number of data bytes */
} ptn_index_entry;

/* The partition index of an upgrade image (up to 16 entries). */
typedef struct {
    uint32_t ptn_num;
    ptn_index_entry ptns[16];
} ptn_index;

/* One partition of a firmware model, filled by the host. */
typedef struct {
    char name[16];          /* NUL-terminated, at most 11 characters */
    uint32_t base;          /* offset in the flash image */
    uint32_t size;          /* size in the flash image */
    uint32_t attr;          /* copied into the custom qv head unchanged */
    uint8_t to_flash;       /* nonzero: content goes into the flash image */
    uint8_t to_upgrade;     /* nonzero: partition goes into the upgrade image */
    const uint8_t *content; /* may be null; owned by the host */
    uint32_t content_size;  /* bytes at content */
} dkmgt_model_ptn;

/* A firmware model: the flash layout, vendor and zone of a firmware. */
typedef struct {
    uint16_t vendor_id;
    uint16_t zone_code;
    uint32_t model_param_0; /* copied into the qv head, not interpreted */
    uint32_t model_param_1; /* copied into the qv head, not interpreted */
    uint32_t flash_size;    /* length of the flash image in bytes */
    uint32_t ptn_num;       /* entries of ptns in use */
    dkmgt_model_ptn ptns[16];
} dkmgt_model;

/* A FwID with its list flags. */
typedef struct {
    uint8_t fwid[16];
    char name[32]; /* a label for the host; never read by the library */
    uint8_t in_fl; /* nonzero: in the forward list of the upgrade head */
    uint8_t in_bl; /* nonzero: in the backward list of the qv head */
} fwid_entry;

/* Firmware version record. */
typedef struct {
    uint32_t software_version[3]; /* most significant first */
    uint32_t build_timestamp[2];  /* build number, release number */
    char firmware_id[16];         /* NUL-terminated, at most 15 characters */
} dkmgt_ptn_firmware_info;

/* Identity lists of a firmware, filled by the host. */
typedef struct {
    uint32_t hwid_num;
    uint8_t hwids[4][16];
    uint32_t fwid_num;
    char fw_description[12]; /* NUL-terminated, at most 11 characters */
    fwid_entry fwids[51];
    dkmgt_ptn_firmware_info *fw_info;
} dkmgt_id_config;

/* One partition entry of the custom qv head. */
typedef struct {
    uint32_t attr;
    char name[12];
    uint32_t base;
    uint32_t size;
    uint8_t md5[16];
} custom_ptn_entry;

/* The local device identity, filled from the device's flash image. */
typedef struct {
    uint32_t bootloader_base;
    uint32_t bootloader_size;
    uint32_t qvhead_base;
    uint32_t qvhead_size;
    uint32_t kernel_base;
    uint32_t rootfs_base;
    uint32_t head_word_0;
    uint32_t head_word_1;
    uint32_t rootfs_data_base;
    uint32_t rootfs_data_size;
    uint32_t art_base;
    uint16_t vendor_id;
    uint16_t zone_code;
    uint8_t fwid[16];
    uint8_t hwid[16];
    int32_t bl_num;
    uint8_t bl_fwids[19][16];
    uint8_t factory_info_md5[16];
    uint8_t head_md5_spare[16];
    uint8_t bootloader_md5[16];
    uint8_t firmware_md5[16];
    uint32_t ptn_num;
    custom_ptn_entry ptns[16];
} local_info;

/* Flags that switch single acceptance checks off (nonzero skips). */
typedef struct {
    uint8_t skip_all;
    uint8_t skip_rsa;
    uint8_t skip_fwid;
    uint8_t skip_hwid;
    uint8_t skip_fl_bl;
} check_options;

/* Identity of the firmware inside an upgrade image. */
typedef struct {
    uint8_t fwid[16];
    uint16_t vendor_id;
    uint16_t zone_code;
    char sw_version[52];
    uint16_t hwid_num;
    uint16_t fl_num;
    uint8_t hwids[4][16];
    uint8_t fl_fwids[18][16];
    uint8_t valid;
} up_firmware_info;

/* A partition index as the host keeps it beside an upgrade image. */
typedef struct {
    uint32_t reserved;
    uint32_t ptn_num;
    ptn_index_entry ptns[16];
} up_ptn_table;

/* One factory-info option. */
typedef struct {
    uint16_t type;
    uint16_t length;    /* at most 511 */
    uint8_t value[512]; /* value bytes followed by a NUL */
} fi_option;

/* The parsed factory-info option list. */
typedef struct {
    fi_option options[16];
    int32_t option_num;
} fi_option_list;

/* MD5 context. */
typedef struct {
    uint32_t count[2]; /* message bits, low word first */
    uint32_t state[4];
    uint8_t buffer[64];
    uint8_t digest[16];
} md5_ctx;

/* SHA-512 context; each 64-bit chaining value is two 32-bit halves, high first. */
typedef struct {
    uint32_t state[16];
    uint8_t buffer[128];
    int32_t buffer_used;
    uint32_t message_length[4]; /* bytes, least significant word first */
} sha512_ctx;

/* Device info record; each field's name is also its JSON key. */
typedef struct {
    char manufacturer_name[64];
    char manufacturer_full_name[256];
    char manufacturer_url[256];
    char model_name[64];
    char model_full_name[256];
    char model_id[64];
    char model_version[16];
    char public_key[256];
} dkmgt_ptn_device_info;

/* A big number: word 0 is the limb count, limbs follow least significant first. */
typedef uint16_t *RSA_bignum;

/* ===========================================================================
 * Version, text and reasons: what every host needs first
 * ========================================================================= */

/* ---------------------------------------------------------------------------
 * Version
 * ------------------------------------------------------------------------- */

/* (1.1) The library's version as "major.minor.patch" ("1.2.0"); a static text, never null. */
DKMGT_API const char *dkmgt_version(void);

/* ---------------------------------------------------------------------------
 * Trace sink
 * ------------------------------------------------------------------------- */

/* (1.1) Kinds of text the library hands to the trace handler. */
enum {
    DKMGT_TEXT_TRACE = 0, /* trace lines and messages */
    DKMGT_TEXT_DUMP = 1   /* what a dump or print call was asked to print */
};

/* (1.1) Receives every fragment of text the library prints, one formatted fragment
   per call (a fragment may be part of a line), on the thread that made the
   library call. */
typedef void (*dkmgt_trace_fn)(void *ctx, int32_t kind, const char *text);

/* (1.1) Routes the library's text to fn (null restores the default, which writes to
   standard output). May be called while other threads call into the library:
   each fragment goes to one handler with that handler's ctx, and fn may be
   called on several threads at once. Assertion stops still go to standard error. */
DKMGT_API void dkmgt_set_trace_handler(dkmgt_trace_fn fn, void *ctx);

/* ---------------------------------------------------------------------------
 * Reasons: why the last call on this thread refused or failed
 *
 * Numbers are stable and never reused; ranges by area: 1-99 arguments, memory
 * and files; 100-149 acceptance checks; 150-199 image heads and tables;
 * 200-249 update plan refusals; 250-299 update writing; 300-349 upgrade
 * transaction, journal and lock; 350-399 image builders; 400-449 partition
 * tools and reports; 450-499 keys and signatures.
 * ------------------------------------------------------------------------- */

typedef enum dkmgt_reason {
    DKMGT_OK = 0,

    DKMGT_REASON_INVALID_ARGUMENT = 1,    /* "invalid-argument" */
    DKMGT_REASON_NO_MEMORY = 2,           /* "no-memory" */
    DKMGT_REASON_UNREADABLE_FILE = 3,     /* "unreadable-file" */
    DKMGT_REASON_OFFSET_OUTSIDE_FILE = 4, /* "offset-outside-file" */
    DKMGT_REASON_WRITE_BEYOND_FILE = 5,   /* "write-beyond-file" */
    DKMGT_REASON_UNWRITABLE_FILE = 6,     /* "unwritable-file" */
    DKMGT_REASON_MKDIR_FAILED = 7,        /* "mkdir-failed" */
    DKMGT_REASON_BAD_JSON = 8,            /* "bad-json" */
    DKMGT_REASON_BAD_OPTION = 9,          /* "bad-option" */
    DKMGT_REASON_OPTION_NOT_FOUND = 10,   /* "option-not-found" */
    DKMGT_REASON_BUFFER_TOO_SMALL = 11,   /* "buffer-too-small" */
    DKMGT_REASON_BAD_CONTENT_HEADER = 12, /* "bad-content-header" */
    DKMGT_REASON_FILE_CHANGED = 13,       /* "file-changed" */

    DKMGT_REASON_NO_VENDOR_KEY = 100,           /* "no-vendor-key" */
    DKMGT_REASON_BAD_SIGNATURE = 101,           /* "bad-signature" */
    DKMGT_REASON_SIGNATURE_NOT_CHECKED = 102,   /* "signature-not-checked" */
    DKMGT_REASON_HWID_NOT_LISTED = 103,         /* "hwid-not-listed" */
    DKMGT_REASON_VENDOR_MISMATCH = 104,         /* "vendor-mismatch" */
    DKMGT_REASON_ZONE_MISMATCH = 105,           /* "zone-mismatch" */
    DKMGT_REASON_SAME_FWID = 106,               /* "same-fwid" */
    DKMGT_REASON_NO_UPGRADE_PATH = 107,         /* "no-upgrade-path" */
    DKMGT_REASON_NO_LOCAL_IDENTITY = 108,       /* "no-local-identity" */
    DKMGT_REASON_HWID_LIST_OUTSIDE_IMAGE = 109, /* "hwid-list-outside-image" */
    DKMGT_REASON_FL_OUTSIDE_IMAGE = 110,        /* "fl-outside-image" */
    DKMGT_REASON_UNSIGNED = 111,                /* "unsigned": the signature field is all zeros */

    DKMGT_REASON_STRONG_SIGNATURE_MISSING = 140, /* "strong-signature-missing" */
    DKMGT_REASON_STRONG_SIGNATURE_BAD = 141,     /* "strong-signature-bad" */
    DKMGT_REASON_STRONG_KEY_UNKNOWN = 142,       /* "strong-key-unknown" */

    DKMGT_REASON_NO_UPGRADE_HEAD = 150,               /* "no-upgrade-head" */
    DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD = 151,        /* "no-custom-upgrade-head" */
    DKMGT_REASON_UPGRADE_TOO_SHORT = 152,             /* "upgrade-too-short" */
    DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE = 153,        /* "no-qv-head-in-firmware" */
    DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE = 154, /* "no-custom-qv-head-in-firmware" */
    DKMGT_REASON_NO_QV_HEAD_IN_FLASH = 155,           /* "no-qv-head-in-flash" */
    DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH = 156,    /* "no-custom-qv-head-in-flash" */
    DKMGT_REASON_HEAD_OUTSIDE_IMAGE = 157,            /* "head-outside-image" */
    DKMGT_REASON_TOO_MANY_ENTRIES = 158,              /* "too-many-entries" */
    DKMGT_REASON_BL_TOO_LONG = 160,                   /* "bl-too-long" */
    DKMGT_REASON_TABLE_TOO_LONG = 161,                /* "table-too-long" */
    DKMGT_REASON_LISTS_TOO_LONG = 162,                /* "lists-too-long" */
    DKMGT_REASON_INDEX_TOO_LONG = 163,                /* "index-too-long" */
    DKMGT_REASON_TOTAL_SIZE_DIFFERS = 164,            /* "total-size-differs" */
    DKMGT_REASON_INDEX_NOT_PACKED = 165,              /* "index-not-packed" */
    DKMGT_REASON_NOT_A_FLASH_IMAGE = 166,             /* "not-a-flash-image" */
    DKMGT_REASON_IMAGE_NOT_INTACT = 170,              /* "image-not-intact" */
    DKMGT_REASON_DIGEST_MISMATCH = 171,               /* "digest-mismatch" */
    DKMGT_REASON_DIGEST_NOT_CHECKED = 172,            /* "digest-not-checked" */
    DKMGT_REASON_RANGE_OUTSIDE_IMAGE = 173,           /* "range-outside-image" */
    DKMGT_REASON_NOT_LANDED = 174,                    /* "not-landed" */

    DKMGT_REASON_MOVE_SOURCE_OUTSIDE_FLASH = 200,   /* "move-source-outside-flash" */
    DKMGT_REASON_MOVE_LARGER_THAN_PARTITION = 201,  /* "move-larger-than-partition" */
    DKMGT_REASON_INDEX_NOT_IN_TABLE = 202,          /* "index-not-in-table" */
    DKMGT_REASON_INDEX_OUTSIDE_IMAGE = 203,         /* "index-outside-image" */
    DKMGT_REASON_INDEX_LARGER_THAN_PARTITION = 204, /* "index-larger-than-partition" */
    DKMGT_REASON_DESTINATION_OUTSIDE_FLASH = 205,   /* "destination-outside-flash" */
    DKMGT_REASON_DESTINATIONS_OVERLAP = 206,        /* "destinations-overlap" */
    DKMGT_REASON_OVERWRITES_KEPT_PARTITION = 207,   /* "overwrites-kept-partition" */
    DKMGT_REASON_NEW_HEADS_CUT_SHORT = 208,         /* "new-heads-cut-short" */
    DKMGT_REASON_TOTAL_SIZE_BEYOND_FILE = 209,      /* "total-size-beyond-file" */
    DKMGT_REASON_UNTERMINATED_NAME = 210,           /* "unterminated-name" */

    DKMGT_REASON_MOVE_FAILED = 250,  /* "move-failed" */
    DKMGT_REASON_WRITE_FAILED = 251, /* "write-failed" */

    DKMGT_REASON_PARTITION_NOT_FOUND = 400,         /* "partition-not-found" */
    DKMGT_REASON_EMPTY_PARTITION = 401,             /* "empty-partition" */
    DKMGT_REASON_INPUT_LARGER_THAN_PARTITION = 402, /* "input-larger-than-partition" */
    DKMGT_REASON_OFFSET_BEYOND_FLASH = 403,         /* "offset-beyond-flash" */
    DKMGT_REASON_REPORT_NOT_WRITTEN = 404,          /* "report-not-written" */
    DKMGT_REASON_NO_QV_HEAD_IN_MODEL = 405,         /* "no-qv-head-in-model" */

    DKMGT_REASON_FLASH_BUSY = 300,               /* "flash-busy" */
    DKMGT_REASON_JOURNAL_DAMAGED = 301,          /* "journal-damaged" */
    DKMGT_REASON_JOURNAL_OF_ANOTHER_IMAGE = 302, /* "journal-of-another-image" */
    DKMGT_REASON_INTERRUPTED_UPGRADE = 303,      /* "interrupted-upgrade" */
    DKMGT_REASON_NO_JOURNAL_PATH = 304,          /* "no-journal-path" */
    DKMGT_REASON_VERIFY_MISMATCH = 305,          /* "verify-mismatch" */
    DKMGT_REASON_JOURNAL_WRITE_FAILED = 306,     /* "journal-write-failed" */
    DKMGT_REASON_JOURNAL_OF_ANOTHER_FLASH = 307, /* "journal-of-another-flash" */
    DKMGT_REASON_FLASH_SYNC_FAILED = 308,        /* "flash-sync-failed" */
    DKMGT_REASON_BAD_UPGRADE_PARAMS = 309,       /* "bad-upgrade-params" */
    /* 1.2 */
    DKMGT_REASON_JOURNAL_UNTRUSTED = 310,        /* "journal-untrusted" */
    DKMGT_REASON_JOURNAL_FOLDER_UNTRUSTED = 311, /* "journal-folder-untrusted" */
    DKMGT_REASON_JOURNAL_NOT_A_FILE = 312,       /* "journal-not-a-file" */
    DKMGT_REASON_JOURNAL_VOLATILE = 313,         /* "journal-volatile" */
    DKMGT_REASON_JOURNAL_PLAN_MISMATCH = 314,    /* "journal-plan-mismatch" */
    DKMGT_REASON_JOURNAL_DATA_MISMATCH = 315,    /* "journal-data-mismatch" */
    DKMGT_REASON_JOURNAL_MISSING = 316,          /* "journal-missing" */
    DKMGT_REASON_OFFSET_PAST_32_BITS = 317,      /* "offset-past-32-bits" */
    DKMGT_REASON_IMAGE_NOT_A_FILE = 320,         /* "image-not-a-file" */
    DKMGT_REASON_IMAGE_PATH_TOO_LONG = 321,      /* "image-path-too-long" */
    DKMGT_REASON_IMAGE_VOLATILE = 322,           /* "image-volatile" */
    DKMGT_REASON_ON_THE_FLASH = 323,             /* "on-the-flash" */
    DKMGT_REASON_FLASH_RAW_DEVICE = 324,         /* "flash-raw-device" */

    DKMGT_REASON_BUILD_NO_ID_CONFIG = 350,                 /* "no-id-config" */
    DKMGT_REASON_BUILD_NO_FIRMWARE_INFO = 351,             /* "no-firmware-info" */
    DKMGT_REASON_BUILD_NO_FLASH_IMAGE = 352,               /* "no-flash-image" */
    DKMGT_REASON_BUILD_TOO_MANY_PARTITIONS = 353,          /* "too-many-partitions" */
    DKMGT_REASON_BUILD_NAME_TOO_LONG = 354,                /* "partition-name-too-long" */
    DKMGT_REASON_BUILD_NO_QVHEAD = 355,                    /* "no-qvhead" */
    DKMGT_REASON_BUILD_SEVERAL_QVHEADS = 356,              /* "several-qvheads" */
    DKMGT_REASON_BUILD_QVHEAD_TOO_SMALL = 357,             /* "qvhead-too-small" */
    DKMGT_REASON_BUILD_NO_BOOTLOADER = 358,                /* "no-bootloader" */
    DKMGT_REASON_BUILD_NO_KERNEL = 359,                    /* "no-kernel" */
    DKMGT_REASON_BUILD_NO_ROOTFS = 360,                    /* "no-rootfs" */
    DKMGT_REASON_BUILD_PARTITION_PAST_FLASH = 361,         /* "partition-past-flash" */
    DKMGT_REASON_BUILD_CONTENT_TOO_LARGE = 362,            /* "content-too-large" */
    DKMGT_REASON_BUILD_BASE_ABOVE_ROOTFS_END = 363,        /* "base-above-rootfs-end" */
    DKMGT_REASON_BUILD_TOO_MANY_FWIDS = 364,               /* "too-many-fwids" */
    DKMGT_REASON_BUILD_TOO_MANY_HWIDS = 365,               /* "too-many-hwids" */
    DKMGT_REASON_BUILD_BL_COUNT_MISMATCH = 366,            /* "bl-count-mismatch" */
    DKMGT_REASON_BUILD_FL_COUNT_MISMATCH = 367,            /* "fl-count-mismatch" */
    DKMGT_REASON_BUILD_BL_OVER_CAPACITY = 368,             /* "bl-over-capacity" */
    DKMGT_REASON_BUILD_LISTS_OVER_CAPACITY = 369,          /* "lists-over-capacity" */
    DKMGT_REASON_BUILD_QVHEAD_NOT_CARRIED = 370,           /* "qvhead-not-carried" */
    DKMGT_REASON_BUILD_CARRIED_SIZE_WITHOUT_CONTENT = 371, /* "carried-size-without-content" */
    DKMGT_REASON_BUILD_CARRIED_DATA_TOO_LARGE = 372,       /* "carried-data-too-large" */
    DKMGT_REASON_BUILD_COPY_REFUSED = 373,                 /* "copy-step-refused" */
    DKMGT_REASON_BUILD_IMAGES_TOO_LARGE = 374,             /* "images-too-large" */
    DKMGT_REASON_BUILD_CONTENT_FILE_MISMATCH = 375,        /* "content-file-size-mismatch" */
    /* 1.2 */
    DKMGT_REASON_MODEL_REFUSED = 376, /* "model-refused": dkmgt_model_load's refusal says why */

    DKMGT_REASON_SIGNATURE_MISMATCH = 450,          /* "signature-mismatch" */
    DKMGT_REASON_SIGNATURE_NOT_BELOW_MODULUS = 451, /* "signature-not-below-modulus" */
    DKMGT_REASON_SIGNATURE_INPUT_UNUSABLE = 452,    /* "signature-input-unusable" */
    DKMGT_REASON_KEY_TEXT_UNUSABLE = 453,           /* "key-text-unusable" */
    DKMGT_REASON_KEY_EXPONENT_EVEN = 454,           /* "key-exponent-even" */
    DKMGT_REASON_KEY_EXPONENT_BELOW_3 = 455,        /* "key-exponent-below-3" */
    DKMGT_REASON_KEY_MODULUS_NOT_1024_BITS = 456,   /* "key-modulus-not-1024-bits" */
    DKMGT_REASON_VENDOR_KEY_TABLE_FULL = 457,       /* "vendor-key-table-full" */
    DKMGT_REASON_ED25519_KEY_NOT_A_POINT = 460,     /* "ed25519-key-not-a-point" */
    DKMGT_REASON_ED25519_KEY_SMALL_ORDER = 461,     /* "ed25519-key-small-order" */
    DKMGT_REASON_ED25519_S_NOT_CANONICAL = 462,     /* "ed25519-s-not-canonical" */
    DKMGT_REASON_STRONG_KEY_TABLE_FULL = 463        /* "strong-key-table-full" */
} dkmgt_reason;

/* (1.1) The reason of the last refusal or failure of a call on this thread; every
   other call sets it to DKMGT_OK on entry. */
DKMGT_API int32_t dkmgt_last_reason(void);
/* (1.1) A stable kebab-case name of a reason ("bad-signature"); "unknown" for a
   number that is not a reason. Never null. */
DKMGT_API const char *dkmgt_reason_name(int32_t reason);

/* ---------------------------------------------------------------------------
 * Messages as data: the text and the system error behind the last refusal or
 * failure, with the same per-thread life as dkmgt_last_reason() (cleared when
 * an outermost call begins, kept when it fails; a call nested in another
 * never replaces the outer call's own message). Trace lines are for
 * debugging only; a host shows these.
 * ------------------------------------------------------------------------- */

/* (1.2) The message of the last refusal or failure on this thread, as its trace line shows it
   without prefix and line end; "" when none. Valid until the next library call on this thread. */
DKMGT_API const char *dkmgt_last_message(void);
/* (1.2) The errno of the failed system call behind that failure; 0 when it was not a system call's.
 */
DKMGT_API int dkmgt_last_errno(void);

/* ===========================================================================
 * Build
 * ========================================================================= */

/* ---------------------------------------------------------------------------
 * One-call build; the step-by-step builders are the format's entry points
 * ------------------------------------------------------------------------- */

/* (1.1) Builds the flash image and the upgrade image of model in one call; 0, or -1 with nulls
   and 0. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_firmware_build_images(
    const dkmgt_model *model, const dkmgt_id_config *id_config,
    const char *const *content_files, /* per partition: its content's file, or null */
    uint8_t **flash_ptr,              /* flash_size bytes, released with free */
    uint8_t **up_ptr,                 /* the upgrade image, released with free */
    uint32_t *up_size_ptr);           /* its length (total_size) */

/* ---------------------------------------------------------------------------
 * The firmware model in JSON (docs/model.md), read into the records the
 * builders take, so that a host need not fill them by hand. Content files are
 * only looked at (their sizes become the content sizes): the builder reads
 * them into place. A FwID given as a flash file is read from that file's heads.
 * ------------------------------------------------------------------------- */

/* (1.2) A host's own look at a content file: its size into *size and 0, or -1 with a sentence in
   message (room bytes, NUL-terminated). */
typedef int32_t (*dkmgt_model_content_size_fn)(void *ctx, const char *path, uint64_t *size,
                                               char *message, uint32_t room);
/* (1.2) A host's own reading of a FwID from the heads of the flash file at path (at offset when
   offset_given, else where a search finds them): 0, or -1 with a sentence in message. */
typedef int32_t (*dkmgt_model_flash_fwid_fn)(void *ctx, const char *path, int32_t offset_given,
                                             uint32_t offset, uint8_t fwid[16], char *message,
                                             uint32_t room);

/* (1.2) What dkmgt_model_load reads. */
typedef struct {
    uint32_t size;      /* sizeof(dkmgt_model_load_params): dkmgt_model_load_params_init */
    const char *text;   /* the model's JSON text, text_len bytes (no NUL needed) */
    uint64_t text_len;  /* bytes at text */
    const char *folder; /* where relative file names of the model start; null for "." */
    /* Null: the library stats the file (a regular file below 2 GiB). */
    dkmgt_model_content_size_fn content_size;
    /* Null: the library reads the file and takes the FwID of its heads. */
    dkmgt_model_flash_fwid_fn flash_fwid;
    void *hook_ctx; /* handed to both hooks */
} dkmgt_model_load_params;

/* (1.2) Why dkmgt_model_load refused a model. */
typedef struct {
    uint32_t size;      /* sizeof(dkmgt_model_refusal): dkmgt_model_refusal_init */
    uint32_t line;      /* from 1; 0 when no place in the text can be told */
    uint32_t column;    /* from 1; 0 with line */
    char where[512];    /* the member path ("partitions[2].name"), "" for the whole text */
    char message[4096]; /* the rule broken, as a sentence without line end */
} dkmgt_model_refusal;

/* (1.2) A model read by dkmgt_model_load, owned by the library. */
typedef struct dkmgt_loaded_model dkmgt_loaded_model;

/* (1.2) The records of a loaded model; every pointer stays valid until dkmgt_model_loaded_free. */
typedef struct {
    uint32_t size;                       /* sizeof(dkmgt_model_view): dkmgt_model_view_init */
    const dkmgt_model *model;            /* contents made from option lists point into it */
    const dkmgt_id_config *ids;          /* ids->fw_info is info */
    const dkmgt_ptn_firmware_info *info; /* the version record */
    uint32_t fl_num;                     /* what fwIdFLNum must be for the build */
    uint32_t bl_num;                     /* what fwIdBLNum must be for the build */
    int32_t qv_head;                     /* position of "qvHead" among the partitions */
    /* Per partition (model->ptn_num): the content file as dkmgt_firmware_build_images takes
       them (null where there is none), and where the content came from as a summary says it
       ("none", the file's name shown safe, or "N options"). */
    const char *const *content_paths;
    const char *const *content_from;
    /* Per FwID entry (ids->fwid_num): "given", or the flash file's name shown safe. */
    const char *const *fwid_from;
} dkmgt_model_view;

/* (1.2) Set size and clear the rest. */
DKMGT_API void dkmgt_model_load_params_init(dkmgt_model_load_params *params);
DKMGT_API void dkmgt_model_refusal_init(dkmgt_model_refusal *refusal);
DKMGT_API void dkmgt_model_view_init(dkmgt_model_view *view);
/* (1.2) Reads and checks a model against the rules the builders hold; the model, or null with the
   refusal in *refusal (when given) and reason model-refused (invalid-argument for null params,
   a null text with a length or a record without its size; no-memory when memory ran out). The
   hooks are called on the caller's thread, in the order the model names the files. */
DKMGT_API DKMGT_CHECK_RESULT dkmgt_loaded_model *dkmgt_model_load(
    const dkmgt_model_load_params *params, dkmgt_model_refusal *refusal);
/* (1.2) The records of a loaded model into *view; 0, or -1 (invalid-argument). */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_model_view_get(const dkmgt_loaded_model *loaded,
                                                          dkmgt_model_view *view);
/* (1.2) Releases a loaded model; null is accepted. */
DKMGT_API void dkmgt_model_loaded_free(dkmgt_loaded_model *loaded);
/* (1.2) A size as the model writes it (decimal or 0x hex, K or M after it; at most 2^40 before
   the multiplier) into *value; 0, or -1 (invalid-argument) with dkmgt_last_message() saying why,
   for a host whose own options take sizes as its models do. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_model_parse_size(const char *text, uint64_t *value);

/* ===========================================================================
 * Inspect, verify and sign images
 * ========================================================================= */

/* ---------------------------------------------------------------------------
 * Inspection and signing: the heads of a flash or upgrade image decoded as
 * they stand (damaged ones too), every stored digest recomputed, the image
 * read in bounded pieces; and the signing step's two halves for a host that
 * holds the private key.
 * ------------------------------------------------------------------------- */

/* (1.1) Sizes of the format that hosts check their inputs against. */
enum {
    DKMGT_QV_HEADS_SIZE = 1536,        /* qv head and custom qv head: the heads of "qvHead" */
    DKMGT_UPGRADE_HEADS_SIZE = 1024,   /* upgrade head and custom upgrade head */
    DKMGT_LIST_ROOM = 21,              /* HwIDs and FL entries an upgrade head holds together */
    DKMGT_BL_ROOM = 19,                /* BL entries a qv head holds */
    DKMGT_QV_HEAD_SEARCH_STEP = 65536, /* the tools look for a "qvHead" at multiples of this */
    DKMGT_STRONG_SIG_SIZE = 80         /* bytes of a detached ".sig" file */
};

/* (1.1) Kinds of image dkmgt_image_inspect finds. */
enum {
    DKMGT_IMAGE_FLASH = 0,  /* a flash image: heads at its qv head */
    DKMGT_IMAGE_UPGRADE = 1 /* an upgrade image: starts with the upgrade head marker */
};

/* (1.1) Flags of dkmgt_image_inspect. */
enum {
    DKMGT_INSPECT_FLASH = 1, /* read the file as a flash image whatever it starts with */
    DKMGT_INSPECT_OFFSET =
        2, /* the qv head is at the given offset (else the first marked 64 KiB step) */
    DKMGT_INSPECT_DIGESTS = 4 /* recompute the stored digests */
};

/* (1.1) Something wrong or odd in an image: a reason and a sentence. */
typedef struct {
    int32_t reason;    /* a dkmgt_reason */
    char message[200]; /* without line end; names escaped as \xNN outside printable ASCII */
} dkmgt_finding;

/* (1.1) One entry of a custom qv head's table, as stored. */
typedef struct {
    uint32_t attr, base, size;
    char name[13]; /* the 12 stored bytes, NUL-terminated */
    uint8_t md5[16];
} dkmgt_head_ptn;

/* (1.1) The 1536 head bytes of a "qvHead" partition, decoded. */
typedef struct {
    uint64_t offset, cq_offset; /* of the qv head and the custom qv head in their file */
    uint8_t qv_magic, cq_magic; /* 1 when the marker is right */
    uint32_t head_version, model_param_0, model_param_1;
    uint16_t vendor_id, zone_code;
    uint32_t slot_num;
    uint32_t slot_count; /* slots in the head (9) */
    uint32_t slot_base[9], slot_size[9];
    char slot_name[9][13]; /* the partition a slot stands for ("" when unused) */
    uint8_t factory_info_md5[16], head_md5_spare[16], bootloader_md5[16], firmware_md5[16];
    uint8_t fwid[16];
    char fw_description[13], sw_version[53];
    uint32_t bl_num, bl_shown; /* bl_num as stored; bl holds the first bl_shown (its room) */
    uint8_t bl[DKMGT_BL_ROOM][16];
    uint32_t cq_head_version;
    uint32_t ptn_num, ptn_shown; /* ptn_num as stored; ptns holds the first ptn_shown */
    dkmgt_head_ptn ptns[23];
    uint32_t problem_num; /* counts the records cannot hold */
    dkmgt_finding problems[2];
} dkmgt_qv_heads;

/* (1.1) One entry of an upgrade image's index, as stored. */
typedef struct {
    char name[13];
    uint32_t base, size;
} dkmgt_index_view;

/* (1.1) The two heads of an upgrade image, decoded, and the new firmware's heads. */
typedef struct {
    uint8_t up_magic, cu_magic;
    uint32_t head_version;
    uint16_t head_size, vendor_id, zone_code, reserved;
    uint8_t signature[128]; /* as stored */
    uint8_t is_signed;      /* 0 when the field is all zero */
    uint16_t hwid_num, fl_num;
    uint8_t fl_bitmap[12];
    uint8_t lists_shown; /* 0 when the counts pass the head's room: none decoded */
    uint8_t hwids[DKMGT_LIST_ROOM][16], fl[DKMGT_LIST_ROOM][16];
    uint8_t fl_enabled[DKMGT_LIST_ROOM]; /* the FL entry's bitmap bit */
    uint32_t cu_head_version, total_size;
    uint16_t cu_head_size, index_num;
    uint32_t index_shown;
    dkmgt_index_view index[24];
    int32_t qv_entry;     /* position of the last "qvHead" entry, or -1 */
    uint8_t has_firmware; /* firmware decoded from the "qvHead" entry's bytes */
    dkmgt_qv_heads firmware;
} dkmgt_upgrade_heads;

/* (1.1) A stored digest and what the bytes give under the rule that made it. */
typedef struct {
    char what[64]; /* "fwid", "partition kernel", ... */
    uint8_t stored[16], actual[16];
    uint8_t computed; /* 0: not recomputed (note says why) */
    char note[96];
} dkmgt_digest_check;

/* (1.1) What dkmgt_image_inspect found. */
typedef struct {
    int32_t kind;                /* DKMGT_IMAGE_FLASH or DKMGT_IMAGE_UPGRADE */
    uint64_t length;             /* of the file */
    uint8_t found_by_search;     /* flash: the qv head was searched, not given */
    dkmgt_qv_heads flash;        /* kind flash */
    dkmgt_upgrade_heads upgrade; /* kind upgrade */
    uint32_t digest_num;         /* with DKMGT_INSPECT_DIGESTS */
    dkmgt_digest_check digests[32];
    uint32_t problem_num; /* upgrade: what stops the readers or the update */
    dkmgt_finding problems[48];
    uint32_t note_num; /* upgrade: odd but harmless */
    dkmgt_finding notes[4];
    char message[256]; /* why it could not be decoded, without line end */
} dkmgt_inspection;

/* (1.1) Decodes the image in path (or the open fd, when not -1) into out; 0, or -1 when it cannot
   be read or has no heads to decode (reason; out->message says why). Prints nothing. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_image_inspect(const char *path, int32_t fd,
                                                         uint32_t flags, uint32_t offset,
                                                         dkmgt_inspection *out);
/* (1.1) As dkmgt_image_inspect, on len bytes of an image in memory. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_image_inspect_buffer(const uint8_t *buf, uint64_t len,
                                                                uint32_t flags, uint32_t offset,
                                                                dkmgt_inspection *out);

/* (1.1) The MD5 an upgrade image's signature covers (the image with its signature field zeroed),
   read in pieces; 0, or -1 for a file that is not a whole upgrade image (total_size not its
   length). */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_upgrade_sign_digest(const char *path,
                                                               uint8_t digest[16]);
/* (1.1) Stores a 128-byte RSA signature (most significant byte first, as a signer gives it) into
   the upgrade image file in place, in the stored byte order, and syncs the file; 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_upgrade_signature_store(const char *path,
                                                                   const uint8_t signature[128]);

/* ---------------------------------------------------------------------------
 * Verification: a flash or upgrade image as built (every magic, bound and
 * stored digest judged), read in bounded pieces, printing nothing but trace
 * lines. Whether an upgrade landed on a flash is told beside the upgrade calls.
 * ------------------------------------------------------------------------- */

/* (1.1) How one item of a verification ended. */
enum {
    DKMGT_VERIFY_HOLDS = 0,
    DKMGT_VERIFY_FAILS = 1,
    DKMGT_VERIFY_REPORTED = 2 /* the device's own bytes, or odd but harmless: shown, not judged */
};

/* (1.1) One magic, bound or stored digest of an image. */
typedef struct {
    char what[64];       /* "qv head magic", "bounds of partition kernel", "fwid", ... */
    int32_t status;      /* DKMGT_VERIFY_HOLDS .. DKMGT_VERIFY_REPORTED */
    int32_t reason;      /* why it fails (a finding's own reason); DKMGT_OK when it holds */
    uint64_t first, len; /* the bytes of the file it stands for (a magic: its offset, len 0) */
    char message[200];   /* without line end; "" when it holds */
} dkmgt_verify_item;

/* (1.1) What dkmgt_image_verify found. */
typedef struct {
    int32_t intact;        /* 1 when no item fails */
    uint32_t item_num;     /* items kept (at most 96) */
    uint32_t failed_num;   /* items that fail, kept or not */
    uint32_t reported_num; /* items shown and not judged, kept or not */
    dkmgt_verify_item items[96];
    dkmgt_inspection inspection; /* the decoded image the items rest on */
} dkmgt_image_verification;

/* (1.1) Verifies the image in path (or fd when not -1) as built; flags and offset as
   dkmgt_image_inspect (digests always). device_data names device_data_num partitions whose bytes
   the device owns: their digests, and any digest over their bytes, are reported, not judged
   (factoryInfo: the heads too, which carry its digests after an upgrade). 1 intact, 0 not (reason
   image-not-intact; the items say what), -1 when it cannot be decoded (inspection.message). */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_image_verify(const char *path, int32_t fd,
                                                        uint32_t flags, uint32_t offset,
                                                        const char *const *device_data,
                                                        uint32_t device_data_num,
                                                        dkmgt_image_verification *out);

/* ---------------------------------------------------------------------------
 * Large results from the library, 1.2: the inspection and the verification
 * records are tens of KiB, too large for a small thread's stack. These calls
 * allocate the record, fill it as the call named does and give it to the
 * caller, who frees it with the matching free call.
 * ------------------------------------------------------------------------- */

/* (1.2) As dkmgt_image_inspect, into a record allocated here: *out gets it, filled as that call
   fills it (its message on -1), or null with -1 and reason no-memory (or invalid-argument for a
   null out). Free it with dkmgt_inspection_free. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_image_inspect_new(const char *path, int32_t fd,
                                                             uint32_t flags, uint32_t offset,
                                                             dkmgt_inspection **out);
/* (1.2) As dkmgt_image_inspect_buffer, into a record allocated here, as dkmgt_image_inspect_new. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_image_inspect_buffer_new(const uint8_t *buf,
                                                                    uint64_t len, uint32_t flags,
                                                                    uint32_t offset,
                                                                    dkmgt_inspection **out);
/* (1.2) Frees a record of dkmgt_image_inspect_new or dkmgt_image_inspect_buffer_new; null is
   a no-op. */
DKMGT_API void dkmgt_inspection_free(dkmgt_inspection *inspection);
/* (1.2) As dkmgt_image_verify, into a record allocated here: *out gets it, filled as that call
   fills it, or null with -1 and reason no-memory (invalid-argument for a null out). Free it with
   dkmgt_image_verification_free. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_image_verify_new(const char *path, int32_t fd,
                                                            uint32_t flags, uint32_t offset,
                                                            const char *const *device_data,
                                                            uint32_t device_data_num,
                                                            dkmgt_image_verification **out);
/* (1.2) Frees a record of dkmgt_image_verify_new; null is a no-op. */
DKMGT_API void dkmgt_image_verification_free(dkmgt_image_verification *verification);

/* ===========================================================================
 * Judge, plan and upgrade a flash: the parameters, the verdict, the plan, the
 * upgrade and its resume, the state of a flash, its lock
 * ========================================================================= */

/* ---------------------------------------------------------------------------
 * Parameters of the verdict, plan, upgrade and status calls
 * ------------------------------------------------------------------------- */

/* (1.1) Phases a progress callback is told about. */
enum {
    DKMGT_PHASE_CHECK = 0,   /* digesting and judging the upgrade image */
    DKMGT_PHASE_JOURNAL = 1, /* writing and committing the journal */
    DKMGT_PHASE_WRITE = 2,   /* writing the flash */
    DKMGT_PHASE_VERIFY = 3   /* reading the written ranges back */
};

/* (1.1) Told the phase and the bytes done of that phase's total, on the calling thread. */
typedef void (*dkmgt_progress_fn)(void *ctx, int32_t phase, uint64_t done, uint64_t total);

/* (1.1) Identity of an upgrade image: what its signature checks digest. */
typedef struct {
    uint8_t md5[16];        /* MD5 of the image with its signature field zeroed */
    uint8_t signature[128]; /* the signature field as stored */
    uint64_t image_len;     /* bytes of the image file */
    uint8_t has_sha512;     /* 1: judged under the strong-key policy, sha512 is set */
    uint8_t sha512[64];     /* SHA-512 of the image file as shipped; zeros without the policy */
} dkmgt_image_identity;

/* (1.1) What to check, plan or upgrade, and how: the one parameter record of the
   verdict, plan and upgrade calls. dkmgt_upgrade_params_init gives the defaults. */
typedef struct {
    const char *flash_path;   /* the flash file or block device (names it also with flash_fd) */
    int32_t flash_fd;         /* -1: open (and lock) flash_path; else an open, locked flash */
    const char *up_path;      /* the upgrade image file */
    const char *journal_path; /* null: the default rule; read by every call here */
    const char *sig_path;     /* detached signature; null: up_path + ".sig" (strong-key policy) */
    uint32_t offset;          /* of the "qvHead" partition in the flash */
    check_options options;    /* checks left out, on a fresh run and a resume alike */
    uint8_t verify;           /* upgrade: nonzero reads the written ranges back and compares */
    uint32_t wait_seconds;    /* upgrade: how long to wait for a busy flash when opening it here */
    dkmgt_progress_fn progress; /* upgrade: may be null */
    void *progress_ctx;
} dkmgt_upgrade_params;

/* (1.1) Fills params with the defaults: no flash descriptor (-1), verify on, nothing else set. */
DKMGT_API void dkmgt_upgrade_params_init(dkmgt_upgrade_params *params);

/* ---------------------------------------------------------------------------
 * Judge: the acceptance checks of an upgrade image against the device of a flash,
 * read in bounded pieces and without writing anything
 * ------------------------------------------------------------------------- */

/* (1.1) The acceptance checks (rows of dkmgt_verdict): the strong signature runs first, the others
   in the order listed. */
enum {
    DKMGT_CHECK_SIGNATURE = 0,
    DKMGT_CHECK_HWID = 1,
    DKMGT_CHECK_VENDOR = 2,
    DKMGT_CHECK_ZONE = 3,
    DKMGT_CHECK_FWID = 4,
    DKMGT_CHECK_FL_BL = 5,
    DKMGT_CHECK_STRONG_SIGNATURE = 6, /* the .sig; not run while the strong-key table is empty */
    DKMGT_CHECK_COUNT = 7
};

/* (1.1) How one check ended. */
enum {
    DKMGT_CHECK_NOT_RUN = 0, /* an earlier step refused the image, or the policy is off */
    DKMGT_CHECK_PASSED = 1,
    DKMGT_CHECK_FAILED = 2,
    DKMGT_CHECK_SKIPPED = 3 /* switched off by check_options */
};

/* (1.1) One acceptance check. */
typedef struct {
    int32_t status;    /* DKMGT_CHECK_NOT_RUN .. DKMGT_CHECK_SKIPPED */
    int32_t reason;    /* why it failed; DKMGT_OK otherwise */
    char message[128]; /* the library's line that decided it, without line end ("" if none) */
} dkmgt_check_row;

/* (1.1) The acceptance checks of an upgrade image against the device of a flash image. */
typedef struct {
    int32_t accepted;            /* 1 accepted, 0 refused */
    int32_t reason;              /* the deciding reason; DKMGT_OK when accepted */
    int64_t flash_size, up_size; /* the files' sizes; -1 when not known */
    dkmgt_check_row checks[DKMGT_CHECK_COUNT];
    char message[512]; /* the deciding line, without line end */
} dkmgt_verdict;

/* (1.1) Runs the acceptance checks; 1 accepted, 0 refused (reason in out and dkmgt_last_reason).
   While the strong-key table is not empty the .sig (sig_path) is judged first, whatever
   options says; an empty table leaves its row not run.
   A flash with a committed journal (journal_path, or the default rule) is refused without
   judging: reason interrupted-upgrade, message "interrupted upgrade of <identity>; rerun the
   same upgrade to finish it"; a damaged journal gives journal-damaged, no journal path
   no-journal-path. The plan call refuses the same way. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_upgrade_verdict(const dkmgt_upgrade_params *params,
                                                           dkmgt_verdict *out);
/* (1.1) The strong signature of an upgrade image file alone: 1 when a key of the strong-key table
   verifies the .sig at sig_path (null: up_path + ".sig") over the whole file, 0 when not (reason
   strong-signature-missing, strong-signature-bad or strong-key-unknown; always 0 with an empty
   table), -1 when the image cannot be read. row (may be null) gets the verdict's row. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_strong_signature_verify(const char *up_path,
                                                                   const char *sig_path,
                                                                   dkmgt_check_row *row);

/* ---------------------------------------------------------------------------
 * Acceptance check names, 1.2: the names of the rows of dkmgt_verdict and the
 * names a host lets a person leave checks out by, with the checks each one
 * switches off, so every host names them alike. Static texts, never freed.
 * ------------------------------------------------------------------------- */

/* (1.2) The name of check row check (DKMGT_CHECK_SIGNATURE ..): "signature", "hwid", "vendor",
   "zone", "fwid", "fl-bl", "strong-signature"; null for a number that is no check. */
DKMGT_API const char *dkmgt_check_name(int32_t check);
/* (1.2) The skip names in order, index 0 up: "all", "signature", "rsa" (an older name of
   "signature"), "hwid", "fwid", "fl-bl"; null past the last. */
DKMGT_API const char *dkmgt_skip_name(uint32_t index);
/* (1.2) The checks the skip name switches off, as bits 1u << DKMGT_CHECK_*, and its flag set in
   options (may be null). 0 for a name that is no skip name (reason invalid-argument). Nothing
   switches off the strong signature. */
DKMGT_API uint32_t dkmgt_skip_checks(const char *name, check_options *options);
/* (1.2) The reverse: the checks options switch off, as bits 1u << DKMGT_CHECK_*; 0 for null. */
DKMGT_API uint32_t dkmgt_checks_skipped(const check_options *options);

/* ---------------------------------------------------------------------------
 * Plan: the update an upgrade image would make, worked out without writing
 * ------------------------------------------------------------------------- */

/* (1.1) What the update does to one partition of the new table. */
enum {
    DKMGT_PLAN_STAYS = 0,   /* same base, no new content */
    DKMGT_PLAN_MOVES = 1,   /* its old bytes are copied to its new base */
    DKMGT_PLAN_WRITTEN = 2, /* the upgrade image carries its content */
    DKMGT_PLAN_NEW = 3      /* not in the old table, no content: nothing written */
};

/* (1.1) One partition of the new table in the plan. */
typedef struct {
    char name[13];     /* NUL-terminated */
    uint8_t in_old;    /* 1 when the old table has it (from is its old base) */
    int32_t action;    /* DKMGT_PLAN_STAYS .. DKMGT_PLAN_NEW */
    uint32_t from, to; /* old and new base */
    uint32_t bytes;    /* moved or written */
    uint32_t old_size, new_size;
} dkmgt_plan_step;

/* (1.1) The update an upgrade image would make, worked out without writing. */
typedef struct {
    int32_t ok;        /* 1 when the update would go ahead, 0 refused */
    int32_t reason;    /* the first refusal; DKMGT_OK when ok */
    char message[512]; /* the refusal's line, without line end ("" when ok) */
    uint32_t step_num;
    dkmgt_plan_step steps[16]; /* the new table, in its order */
    uint32_t dropped_num;
    char dropped[16][13]; /* in the old table, not in the new one */
    uint64_t moved_bytes, written_bytes;
    uint8_t factory_info_carried; /* the device's factoryInfo digest goes into the new heads */
} dkmgt_plan;

/* (1.1) Works out the update without writing; 1 it would go ahead, 0 refused (an interrupted
   upgrade as in dkmgt_upgrade_verdict). */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_upgrade_plan(const dkmgt_upgrade_params *params,
                                                        dkmgt_plan *out);

/* ---------------------------------------------------------------------------
 * Flash descriptors and locks
 * ------------------------------------------------------------------------- */

/* (1.1) Locks an open flash with flock, exclusive or shared, polling up to wait_seconds; 0, or -1
   with reason flash-busy (a refused lock leaves the descriptor holding none). Locking again through
   the same descriptor succeeds, and changes its mode. A loop device, or a partition of one, also
   locks its backing file (same mode, same wait), so every name of that flash meets one lock; a
   backing file that is gone leaves the device locked alone. Close such a descriptor with
   dkmgt_flash_close (1.2): a plain close keeps the backing file locked until the process ends or
   dkmgt_flash_close is called on that descriptor number. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_flash_lock(int32_t fd, int32_t exclusive,
                                                      uint32_t wait_seconds);
/* (1.1) Opens a flash read-write (exclusive) or read-only (shared) and locks it as
   dkmgt_flash_lock; the descriptor, or -1 with reason flash-busy or unreadable-file. Close it with
   dkmgt_flash_close (1.2). */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_flash_open(const char *path, int32_t exclusive,
                                                      uint32_t wait_seconds);

/* (1.2) Closes a flash descriptor from dkmgt_flash_open, or one locked with dkmgt_flash_lock, and
   the backing file a loop device's lock holds; its locks go with them. 0, or -1 when fd was not
   open or its close failed (errno as close left it; reason unreadable-file unless one is already
   set). It never clears the reason, so a failure path may close the flash before it reads
   dkmgt_last_reason(). Any other descriptor is simply closed. */
DKMGT_API int32_t dkmgt_flash_close(int32_t fd);

/* (1.2) Whether the device or file at path may be the flash of an in-place upgrade, judged by its
   stat alone (never opened): 0 when it may (a regular file, a block device other than mtdblock,
   or a path that cannot be looked at, which the open then reports), -1 for a character device
   or an mtdblock device (block major 31), reason flash-raw-device and a trace line saying why.
   dkmgt_flash_open with exclusive set and dkmgt_upgrade_execute refuse the same. Raw NOR and
   NAND flash erase whole eraseblocks behind each write, which a power loss can leave half done. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_flash_check_device(const char *path);

/* ---------------------------------------------------------------------------
 * Upgrade transaction. An upgrade that any interruption (power loss, a kill)
 * leaves finishable: a journal is committed before the flash is touched and
 * removed only once the written ranges read back as meant. While a committed
 * journal exists the flash holds an interrupted upgrade, which the same
 * upgrade image (same journal path) finishes and no other image may touch.
 * The default journal is "FLASH.dkmgt-journal" beside a regular flash file;
 * a block device, or a flash in a folder that cannot be written, has no
 * default (reason no-journal-path). Pass the same journal path on every call.
 * A flash is locked with flock on one descriptor: exclusive to write, shared
 * to read; the flash first, and the journal is only reached under that lock.
 * ------------------------------------------------------------------------- */

/* (1.1) An interrupted upgrade of a flash, as its journal records it. */
typedef struct {
    uint8_t interrupted;        /* 1: a committed journal exists */
    uint8_t damaged;            /* 1: it cannot be read whole; it is never removed */
    uint8_t resumed;            /* set by dkmgt_upgrade_run when it finished an interrupted one */
    uint8_t steps_done;         /* 0 none, 1 body written, 2 body and heads written */
    dkmgt_image_identity image; /* of the interrupted upgrade's image */
    char identity[33];          /* image.md5 as 32 lower-case hex digits */
    char identity_sha512[129];  /* image.sha512 as 128 lower-case hex digits; "" without it */
    char image_path[256];       /* the upgrade image path it was begun with */
    char journal_path[4096];    /* the journal looked at */
    dkmgt_verdict verdict; /* dkmgt_upgrade_run: the checks of this run (a resume judges again) */
} dkmgt_upgrade_status;

/* (1.1) Begins, or with a committed journal of the same image resumes, an upgrade; 0 when the flash
   holds the new firmware and the journal is gone, else -1 and dkmgt_last_reason(). status
   (may be null) tells which image and whether it resumed. A fresh run judges as
   dkmgt_upgrade_verdict (the .sig included); a resume compares the journal's identity, derives
   the plan again, and judges the image again with the keys and options given now (every check
   while the device's old heads are on the flash, the signatures alone after). A new journal on
   tmpfs or ramfs is refused (dkmgt_upgrade_execute can allow it). */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_upgrade_run(const dkmgt_upgrade_params *params,
                                                       dkmgt_upgrade_status *status);
/* (1.1) 1 and status filled when the flash has an interrupted upgrade (also a damaged journal, with
   reason journal-damaged), 0 when not, -1 on failure. flash_fd -1: flash_path alone. Takes no
   lock: call it with the flash locked. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_upgrade_status_get(const char *flash_path,
                                                              int32_t flash_fd,
                                                              const char *journal_path,
                                                              dkmgt_upgrade_status *status);

/* ---------------------------------------------------------------------------
 * Upgrade transaction, 1.2: a journal no other user can steer, bound to its
 * flash by content, and a flash that says it is being rewritten. From the
 * commit on, the flash carries a marker (after the old heads, in bytes of the
 * "qvHead" partition the format leaves free) naming the transaction, the
 * image and the journal's absolute path, until the new heads are durable and
 * read back; every call of 1.1 and 1.2 refuses a marked flash, naming the
 * journal it needs or saying it is missing. A resume derives the plan again
 * from the image and the device's old heads (kept in the journal), refuses a
 * journal that differs from it, checks the moved data's digests, and judges
 * the image again with the keys and options given now.
 * ------------------------------------------------------------------------- */

/* (1.2) What a 1.2 upgrade call is asked. */
typedef struct {
    uint32_t size;               /* sizeof(dkmgt_upgrade_request): dkmgt_upgrade_request_init */
    dkmgt_upgrade_params params; /* as dkmgt_upgrade_run takes them */
    uint8_t journal_volatile;    /* nonzero: a new journal on tmpfs or ramfs is accepted */
    uint8_t offset_known; /* state, marker clear: params.offset names the qv head (else searched) */
} dkmgt_upgrade_request;

/* (1.2) What the flash holds when a call returns. */
enum {
    DKMGT_FLASH_UNCHANGED = 0,   /* byte for byte as before the call */
    DKMGT_FLASH_INTERRUPTED = 1, /* an upgrade is committed and not finished: rerun it */
    DKMGT_FLASH_UPGRADED = 2     /* the new firmware; the journal is gone */
};

/* (1.2) What a 1.2 upgrade call found or did. */
typedef struct {
    uint32_t size;               /* sizeof(dkmgt_upgrade_result): dkmgt_upgrade_result_init */
    int32_t flash_state;         /* DKMGT_FLASH_UNCHANGED .. DKMGT_FLASH_UPGRADED */
    int32_t reason;              /* as dkmgt_last_reason() */
    char message[512];           /* the deciding line, without line end ("" when none) */
    char warning[512];           /* a success with a caveat ("" when none) */
    uint8_t marked;              /* the flash carries the marker of an upgrade under way */
    uint8_t journal_missing;     /* marked, and no journal where the marker says */
    char transaction_id[33];     /* of the marker or journal, 32 hex digits ("" when none) */
    char marker_journal[4096];   /* the journal the marker names ("" when not marked) */
    dkmgt_upgrade_status status; /* as dkmgt_upgrade_run and dkmgt_upgrade_status_get fill it */
} dkmgt_upgrade_result;

/* (1.2) The word dkmgt_upgrade_marker_clear wants: the journaled data is given up. */
#define DKMGT_GIVE_UP_JOURNALED_DATA 0x4755505Du

/* (1.2) Sets size and the defaults of dkmgt_upgrade_params_init. */
DKMGT_API void dkmgt_upgrade_request_init(dkmgt_upgrade_request *req);
/* (1.2) Sets size and clears the rest. */
DKMGT_API void dkmgt_upgrade_result_init(dkmgt_upgrade_result *res);
/* (1.2) Begins or resumes an upgrade as dkmgt_upgrade_run; 0 when res->flash_state is
   DKMGT_FLASH_UPGRADED (res->warning may say the journal's removal could not be made durable),
   else -1. A failure leaves DKMGT_FLASH_UNCHANGED only when the flash is byte-identical to
   before; once committed it is DKMGT_FLASH_INTERRUPTED with the journal kept. With
   params.journal_path null the journal a marker names is used, else the default rule. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_upgrade_execute(const dkmgt_upgrade_request *req,
                                                           dkmgt_upgrade_result *res);
/* (1.2) Whether the flash holds an upgrade under way: 1 (res says which; also a damaged or missing
   journal), 0 not, -1 the state cannot be told (reason: a journal path that cannot be
   trusted or read). params.up_path is not read. Takes no lock: call it with the flash locked. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_upgrade_state(const dkmgt_upgrade_request *req,
                                                         dkmgt_upgrade_result *res);
/* (1.2) A person's way out when a marked flash's journal is lost: erases the marker (0xFF) when
   confirm is DKMGT_GIVE_UP_JOURNALED_DATA and no readable journal is where it names; 0, or -1
   (invalid-argument without the word, interrupted-upgrade while the journal is there). The
   flash keeps whatever the interrupted upgrade left; the moved data is lost, and a new upgrade
   moves whatever the moved partitions' old places hold now: write a whole flash image before
   upgrading it again. Locks the flash exclusively when opening it here. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_upgrade_marker_clear(const dkmgt_upgrade_request *req,
                                                                uint32_t confirm,
                                                                dkmgt_upgrade_result *res);

/* ---------------------------------------------------------------------------
 * Journals for a person: what a journal holds, damaged ones included, read
 * only; and the moved partitions' old bytes taken out of it as files.
 * ------------------------------------------------------------------------- */

/* (1.2) How much of a journal could be read. */
enum {
    DKMGT_JOURNAL_INTACT = 0,    /* every digest holds */
    DKMGT_JOURNAL_DAMAGED = 1,   /* its fields could be read, a digest fails */
    DKMGT_JOURNAL_UNREADABLE = 2 /* not a journal, or its header makes no sense */
};

/* (1.2) One range of the journal's plan, in write order. */
typedef struct {
    char name[13];
    uint8_t moved;           /* 1: a move, whose old bytes the journal holds */
    uint8_t heads;           /* 1: the new heads' partition */
    uint32_t from;           /* old flash offset (a move) or upgrade image offset */
    uint32_t to, bytes;      /* flash offset written, and how many bytes */
    uint64_t journal_offset; /* of a move's bytes in the journal; 0 otherwise */
    uint32_t chunk_num;      /* digested pieces of a move's bytes (1.2 journals) */
    uint32_t bad_chunk_num;  /* of them, those whose digest fails */
} dkmgt_journal_range;

/* (1.2) What dkmgt_journal_read found. */
typedef struct {
    uint32_t size;     /* sizeof(dkmgt_journal_info): dkmgt_journal_info_init */
    int32_t state;     /* DKMGT_JOURNAL_INTACT .. DKMGT_JOURNAL_UNREADABLE */
    char message[256]; /* why it is damaged or unreadable, without line end ("" when intact) */
    uint32_t version;  /* 1 and 2: written by 1.1; 3: by 1.2 */
    uint64_t file_size;
    uint8_t header_intact; /* the header's digest holds */
    uint32_t offset;       /* of "qvHead" in the flash */
    uint64_t flash_len;    /* of the flash it was begun on */
    dkmgt_image_identity image;
    char identity[33];         /* image.md5 in hex */
    char image_path[256];      /* the image it was begun with */
    char transaction_id[33];   /* "" for a journal of 1.1 */
    char old_heads_md5[33];    /* MD5 of the device's old 1536 head bytes ("" for 1.1) */
    char new_heads_md5[33];    /* MD5 of the new head bytes, factory digests carried */
    char factory_info_md5[33]; /* the device's factoryInfo digest from its old heads ("" 1.1) */
    uint64_t marker_at;        /* flash offset of the marker; 0: none */
    uint32_t step_num;         /* step records */
    uint32_t steps[16];        /* their kinds, the first 16: 1 body, 2 heads, 3 redo */
    uint8_t steps_done;        /* 0 none, 1 body, 2 body and heads */
    uint64_t data_len;         /* bytes of moved data */
    uint32_t range_num;
    dkmgt_journal_range ranges[32];
} dkmgt_journal_info;

/* (1.2) Sets size and clears the rest. */
DKMGT_API void dkmgt_journal_info_init(dkmgt_journal_info *info);
/* (1.2) Reads the journal at path without changing it and without following a link or waiting on a
   FIFO: 0 intact, 1 damaged (info says what), -1 unreadable (info->message says why). */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_journal_read(const char *path, dkmgt_journal_info *info);
/* (1.2) Writes each moved partition's old bytes from the journal at path into the existing folder
   out_dir as "NAME.bin" (mode 0600, never replacing a file), damaged bytes too (info tells which
   ranges have failing chunks); 0 when every file is written, -1 otherwise. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_journal_extract(const char *path, const char *out_dir,
                                                           dkmgt_journal_info *info);

/* ---------------------------------------------------------------------------
 * Whether an upgrade landed: the heads and every partition the upgrade image carries
 * hold exactly what it says; read in bounded pieces, printing nothing but trace lines
 * ------------------------------------------------------------------------- */

/* (1.1) One range an upgrade writes, compared with the flash. */
typedef struct {
    char name[13];             /* its partition ("qvHead" for the heads) */
    uint8_t heads;             /* 1: the new heads, with the device's factory digests carried in */
    uint8_t equal;             /* 1: the flash holds exactly these bytes */
    uint32_t image_base;       /* where the upgrade image holds them */
    uint32_t flash_base;       /* where the upgrade writes them */
    uint32_t bytes;            /* how many */
    uint64_t first_difference; /* flash offset of the first byte that differs; 0 when equal */
} dkmgt_landed_range;

/* (1.1) A partition of the new table that the upgrade image does not carry: reported, not judged.
 */
typedef struct {
    char name[13];
    uint32_t base, size; /* in the new table */
} dkmgt_landed_other;

/* (1.1) What dkmgt_upgrade_landed found. */
typedef struct {
    int32_t landed;    /* 1 when every range is equal */
    int32_t reason;    /* DKMGT_OK when landed; not-landed, or why nothing was compared */
    char message[512]; /* the first difference or the refusal, without line end */
    uint32_t range_num;
    dkmgt_landed_range ranges[32]; /* in the order the upgrade writes them, the heads last */
    uint32_t other_num;
    dkmgt_landed_other others[16];
    uint64_t compared_bytes; /* bytes found equal */
} dkmgt_landed;

/* (1.1) Whether the upgrade image up_path landed on the flash (flash_path or flash_fd, offset,
   journal_path of params; the rest unused): 1 every range equal, 0 one differs (reason not-landed),
   -1 nothing compared (an interrupted upgrade as in dkmgt_upgrade_plan, unreadable or damaged
   heads; out->reason and out->message). Takes no lock: call it with the flash locked. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_upgrade_landed(const dkmgt_upgrade_params *params,
                                                          dkmgt_landed *out);

/* ===========================================================================
 * Partitions and reports
 * ========================================================================= */

/* ---------------------------------------------------------------------------
 * Partitions and reports of an open flash, 1.2: the flash a descriptor holds,
 * of any length (a multi-GiB device or an image file padded to one), read and
 * written with pread and pwrite at the bytes needed, never whole. flash_len is
 * its length in bytes, 0: taken from the descriptor (a seek to its end). The
 * heads are the 1536 bytes at offset; a partition that ends past 4 GiB is
 * refused (offset-past-32-bits): the format's offsets have 32 bits. Lines,
 * reasons and written bytes are those of the whole-file calls of 1.0 for a
 * flash those read. They take no lock: call them with the flash locked.
 * ------------------------------------------------------------------------- */

/* (1.2) Copies partition name into out_path (created or replaced), as
   dkmgt_firmware_flash_file_read_ptn: zeros stand for its bytes past the end of the flash;
   0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_flash_ptn_read(int32_t flash_fd, uint64_t flash_len,
                                                          uint32_t offset, const char *name,
                                                          const char *out_path);
/* (1.2) Writes the file in_path over the start of partition name with the checks of
   dkmgt_firmware_flash_file_write_ptn (no larger than the partition, inside the flash), then
   fdatasyncs the flash; only those bytes change. flash_fd is open for writing. 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_flash_ptn_write(int32_t flash_fd, uint64_t flash_len,
                                                           uint32_t offset, const char *name,
                                                           const char *in_path);
/* (1.2) The cloud info report of dkmgt_firmware_flash_file_read_cloud_info into report_path; 0 or
   -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_flash_report_cloud_info(int32_t flash_fd,
                                                                   uint64_t flash_len,
                                                                   uint32_t offset,
                                                                   const char *report_path);
/* (1.2) The current firmware report of dkmgt_firmware_current_config_output, of the flash's heads
   at offset and the upgrade head of the image open on up_fd, into report_path (not
   "current_firmware" in the current folder); 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_flash_report_current(int32_t flash_fd,
                                                                uint64_t flash_len, uint32_t offset,
                                                                int32_t up_fd,
                                                                const char *report_path);

/* ===========================================================================
 * Keys: vendor (RSA) keys, strong (Ed25519) keys, key files
 * ========================================================================= */

/* ---------------------------------------------------------------------------
 * Vendor keys of the process (a device agent gives its handle its own keys)
 * ------------------------------------------------------------------------- */

/* Makes key_text the only key of vendor_id (null restores the built-in default); 0 or -1.
   Refused (as by _add): a key text the verifier cannot use, an even public exponent or
   one below 3, a modulus that is not exactly 1024 bits. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_vendor_key_set(uint16_t vendor_id, const char *key_text);
/* Adds key_text as a further key of vendor_id (4 a vendor, 16 vendors); 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_vendor_key_add(uint16_t vendor_id, const char *key_text);

/* ---------------------------------------------------------------------------
 * Strong keys of the process: the strong-key table
 * ------------------------------------------------------------------------- */

/* (1.1) Adds a key the device requires a strong signature from (8 at most; again is a no-op);
   0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_strong_key_add(const uint8_t public_key[32]);
/* (1.1) Empties the strong-key table, which turns the strong-signature requirement off. */
DKMGT_API void dkmgt_strong_key_clear(void);

/* ---------------------------------------------------------------------------
 * Public key files, read without any other crypto library: an RSA vendor key
 * made into the key text dkmgt_vendor_key_set takes, an Ed25519 strong key
 * made into the 32 bytes dkmgt_strong_key_add takes. The file's bytes are PEM
 * (one "PUBLIC KEY" block, SubjectPublicKeyInfo; for RSA also one "RSA PUBLIC
 * KEY" block, PKCS #1; text outside the block is ignored) or DER of the same
 * structures. DER must be strict (definite, minimal lengths, nothing after
 * it) and Base64 canonical. A private key is refused: a device is given the
 * public half.
 * ------------------------------------------------------------------------- */

/* (1.2) Why a key file was refused (dkmgt_key_file.problem). */
enum {
    DKMGT_KEY_FILE_OK = 0,
    DKMGT_KEY_FILE_NOT_A_KEY = 1,             /* no PEM public key block and no DER key */
    DKMGT_KEY_FILE_BAD_PEM = 2,               /* no or a wrong END line, several public keys */
    DKMGT_KEY_FILE_BAD_BASE64 = 3,            /* a character or the padding of the block */
    DKMGT_KEY_FILE_BAD_DER = 4,               /* the DER is malformed or not what the label says */
    DKMGT_KEY_FILE_PRIVATE_KEY = 5,           /* a private key where its public half is wanted */
    DKMGT_KEY_FILE_WRONG_ALGORITHM = 6,       /* a key, but not of the algorithm asked for */
    DKMGT_KEY_FILE_EXPONENT_TOO_WIDE = 7,     /* RSA: the exponent has over 32 bits */
    DKMGT_KEY_FILE_EXPONENT_EVEN = 8,         /* RSA: reason key-exponent-even */
    DKMGT_KEY_FILE_EXPONENT_BELOW_3 = 9,      /* RSA: reason key-exponent-below-3 */
    DKMGT_KEY_FILE_MODULUS_NOT_1024_BITS = 10 /* RSA: reason key-modulus-not-1024-bits */
};

/* (1.2) What a key file holds. */
typedef struct {
    uint32_t size;                  /* sizeof(dkmgt_key_file): dkmgt_key_file_init */
    int32_t problem;                /* DKMGT_KEY_FILE_OK, or why the file was refused */
    char message[256];              /* the refusal as a sentence, without line end ("" when read) */
    uint32_t modulus_bits;          /* RSA: significant bits of the modulus (0 when not read) */
    uint32_t exponent;              /* RSA: the public exponent, when it fits 32 bits */
    char key_text[257];             /* RSA: the key text, NUL-terminated ("" when refused) */
    uint8_t ed25519_public_key[32]; /* Ed25519: the key's bytes (zero when refused) */
} dkmgt_key_file;

/* (1.2) Sets size and clears the rest. */
DKMGT_API void dkmgt_key_file_init(dkmgt_key_file *key);
/* (1.2) Reads a 1024-bit RSA public key from the len bytes of a key file into key->key_text, byte
   for byte the text of dkmgt key export, applying the vendor key table's rules (exponent odd and at
   least 3, modulus of exactly 1024 bits); 0, or -1 with key->problem and key->message (reason
   key-exponent-even, key-exponent-below-3, key-modulus-not-1024-bits, else key-text-unusable;
   invalid-argument for a null key or one without its size). */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_key_file_read_rsa(const uint8_t *data, uint64_t len,
                                                             dkmgt_key_file *key);
/* (1.2) Reads an Ed25519 public key (OID 1.3.101.112) from the len bytes of a key file into
   key->ed25519_public_key; 0, or -1 as dkmgt_key_file_read_rsa. Whether the bytes are a curve
   point is dkmgt_strong_key_add's to judge. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_key_file_read_ed25519(const uint8_t *data, uint64_t len,
                                                                 dkmgt_key_file *key);

/* ===========================================================================
 * Strong signature files
 * ========================================================================= */

/* ---------------------------------------------------------------------------
 * Strong signature files, 1.2: the detached ".sig" built and read, the strong
 * message a key signs, the key id, and the judgement of a ".sig" against keys
 * the caller passes by value (the strong-key table is not read), for a host
 * that signs images or judges them away from a device. Nothing is printed.
 * A ".sig" is 80 bytes: "DKMGTSG1", the signer's key id (the first 8 bytes of
 * SHA-512 of its public key), the Ed25519 signature of the strong message.
 * The strong message is "dkmgt upgrade image v1" (22 bytes, no NUL) followed
 * by the SHA-512 of the whole image file.
 * ------------------------------------------------------------------------- */

/* (1.2) Sizes of the strong signature's pieces. */
enum {
    DKMGT_STRONG_KEY_ID_SIZE = 8,  /* bytes of a key id */
    DKMGT_STRONG_MESSAGE_SIZE = 86 /* bytes of the strong message */
};

/* (1.2) Why bytes are not a ".sig" file (dkmgt_strong_sig.problem). */
enum {
    DKMGT_STRONG_SIG_WELL_FORMED = 0,
    DKMGT_STRONG_SIG_SHORT = 1,    /* fewer than DKMGT_STRONG_SIG_SIZE bytes */
    DKMGT_STRONG_SIG_LONG = 2,     /* more than DKMGT_STRONG_SIG_SIZE bytes */
    DKMGT_STRONG_SIG_BAD_MAGIC = 3 /* the right length, not starting with "DKMGTSG1" */
};

/* (1.2) A ".sig" file's fields. */
typedef struct {
    uint32_t size;                            /* sizeof(dkmgt_strong_sig): dkmgt_strong_sig_init */
    int32_t problem;                          /* DKMGT_STRONG_SIG_WELL_FORMED, or why not */
    uint64_t length;                          /* of the bytes read */
    uint8_t key_id[DKMGT_STRONG_KEY_ID_SIZE]; /* zeros unless well formed */
    char key_id_hex[2 * DKMGT_STRONG_KEY_ID_SIZE + 1]; /* lower-case hex ("" unless well formed) */
    uint8_t signature[64];                             /* zeros unless well formed */
} dkmgt_strong_sig;

/* (1.2) Sets size and clears the rest. */
DKMGT_API void dkmgt_strong_sig_init(dkmgt_strong_sig *sig);
/* (1.2) Reads the len bytes at data (null only with len 0) as a ".sig" file into sig: 0 well
   formed, -1 not (sig->problem says why; reason strong-signature-bad), -1 with reason
   invalid-argument for a null sig or one without its size. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_strong_sig_parse(const uint8_t *data, uint64_t len,
                                                            dkmgt_strong_sig *sig);
/* (1.2) Writes the DKMGT_STRONG_SIG_SIZE bytes of the ".sig" file of key_id and signature to out;
   0, or -1 for a null argument. */
DKMGT_API DKMGT_CHECK_RESULT int32_t
dkmgt_strong_sig_build(const uint8_t key_id[DKMGT_STRONG_KEY_ID_SIZE], const uint8_t signature[64],
                       uint8_t out[DKMGT_STRONG_SIG_SIZE]);
/* (1.2) The DKMGT_STRONG_MESSAGE_SIZE bytes a strong key signs for an image whose SHA-512 is
   image_sha512; 0, or -1 for a null argument. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_strong_message(const uint8_t image_sha512[64],
                                                          uint8_t out[DKMGT_STRONG_MESSAGE_SIZE]);
/* (1.2) The key id of an Ed25519 public key; 0, or -1 for a null argument. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_strong_key_id(const uint8_t public_key[32],
                                                         uint8_t id[DKMGT_STRONG_KEY_ID_SIZE]);

/* (1.2) How a ".sig" was judged. */
typedef struct {
    uint32_t size;        /* sizeof(dkmgt_strong_judgement): dkmgt_strong_judgement_init */
    int32_t reason;       /* DKMGT_OK accepted, DKMGT_REASON_STRONG_SIGNATURE_MISSING (no file),
                             _STRONG_SIGNATURE_BAD (not well formed, or no key of its id verifies it),
                             DKMGT_REASON_STRONG_KEY_UNKNOWN (no key given has its id) */
    int32_t key_index;    /* the given key that verified it; -1 when none did */
    dkmgt_strong_sig sig; /* the file's fields (problem and length tell a bad one) */
} dkmgt_strong_judgement;

/* (1.2) Sets size (also of the sig inside), key_index -1, and clears the rest. */
DKMGT_API void dkmgt_strong_judgement_init(dkmgt_strong_judgement *judgement);
/* (1.2) Judges the sig_len bytes of a ".sig" file at sig (null: there is no file) as the strong
   signature of an image whose SHA-512 is image_sha512, by the key_num Ed25519 public keys of
   32 bytes each, one after the other at public_keys (key ids may coincide: every key of the
   file's id is tried). 1 accepted, 0 refused
   (out->reason, also dkmgt_last_reason()), -1 for a null image_sha512 or out, out without its
   size, or keys missing while key_num is not 0 (reason invalid-argument). Prints nothing. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_strong_judge(const uint8_t *sig, uint64_t sig_len,
                                                        const uint8_t image_sha512[64],
                                                        const uint8_t *public_keys,
                                                        uint32_t key_num,
                                                        dkmgt_strong_judgement *out);

/* ===========================================================================
 * Device handles
 * ========================================================================= */

/* ---------------------------------------------------------------------------
 * Device handles: a device's own vendor keys, strong keys, trace handler and
 * last reason, message and errno, apart from the process-wide ones. A call
 * through a handle is the 1.1 or 1.2 call of the same name with the same
 * records, judging with the handle's keys (never the process tables) and
 * handing its text to the handle's handler alone; the device's identity is
 * read from the flash each call is given. Calls through different handles may
 * run at once on different threads; calls through one handle are serialised
 * (one waits for the other). Free a handle when no call through it runs.
 * ------------------------------------------------------------------------- */

/* (1.2) A device handle, from dkmgt_device_new. */
typedef struct dkmgt_device dkmgt_device;

/* (1.2) How a handle is made. */
typedef struct {
    uint32_t size;        /* sizeof(dkmgt_device_params): dkmgt_device_params_init */
    dkmgt_trace_fn trace; /* the handle's text, as dkmgt_set_trace_handler's; null: dropped */
    void *trace_ctx;
} dkmgt_device_params;

/* (1.2) Sets size and clears the rest (no handler: the handle's text is dropped). */
DKMGT_API void dkmgt_device_params_init(dkmgt_device_params *params);
/* (1.2) A new handle with the built-in vendor keys and no strong key, as a fresh process has them;
   null when params is null or too small, or memory is short. */
DKMGT_API dkmgt_device *dkmgt_device_new(const dkmgt_device_params *params);
/* (1.2) Frees a handle and its keys; null is ignored. */
DKMGT_API void dkmgt_device_free(dkmgt_device *dev);
/* (1.2) The handle's vendor and strong keys, by the rules of dkmgt_vendor_key_set,
   dkmgt_vendor_key_add, dkmgt_strong_key_add and dkmgt_strong_key_clear; the process tables do not
   change. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_device_vendor_key_set(dkmgt_device *dev,
                                                                 uint16_t vendor_id,
                                                                 const char *key_text);
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_device_vendor_key_add(dkmgt_device *dev,
                                                                 uint16_t vendor_id,
                                                                 const char *key_text);
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_device_strong_key_add(dkmgt_device *dev,
                                                                 const uint8_t public_key[32]);
DKMGT_API void dkmgt_device_strong_key_clear(dkmgt_device *dev);
/* (1.2) dkmgt_upgrade_verdict, _plan, _run, _execute, _state and _status_get (its flash_path,
   flash_fd and journal_path from params) through the handle; a run or execute on a flash with a
   committed journal resumes it, judging again with the handle's keys. -1 for a null handle. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_device_upgrade_verdict(
    dkmgt_device *dev, const dkmgt_upgrade_params *params, dkmgt_verdict *out);
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_device_upgrade_plan(dkmgt_device *dev,
                                                               const dkmgt_upgrade_params *params,
                                                               dkmgt_plan *out);
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_device_upgrade_run(dkmgt_device *dev,
                                                              const dkmgt_upgrade_params *params,
                                                              dkmgt_upgrade_status *status);
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_device_upgrade_execute(dkmgt_device *dev,
                                                                  const dkmgt_upgrade_request *req,
                                                                  dkmgt_upgrade_result *res);
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_device_upgrade_state(dkmgt_device *dev,
                                                                const dkmgt_upgrade_request *req,
                                                                dkmgt_upgrade_result *res);
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_device_upgrade_status_get(
    dkmgt_device *dev, const dkmgt_upgrade_params *params, dkmgt_upgrade_status *status);
/* (1.2) The reason, message ("" when none; valid until the next call through the handle) and errno
   of the last call through the handle, as dkmgt_last_reason(), dkmgt_last_message() and
   dkmgt_last_errno() tell them for a thread. */
DKMGT_API int32_t dkmgt_device_last_reason(dkmgt_device *dev);
DKMGT_API const char *dkmgt_device_last_message(dkmgt_device *dev);
DKMGT_API int dkmgt_device_last_errno(dkmgt_device *dev);

/* ===========================================================================
 * The format's entry points (1.0): the calls, records and objects the format has
 * always had. Their results, printed text and written bytes never change; the sections
 * above hold their successors, named in the table at the top. Their digest, big-number
 * and RSA calls are in the low-level crypto section after this one.
 * ========================================================================= */

/* ---------------------------------------------------------------------------
 * Exported objects
 * ------------------------------------------------------------------------- */

/* Lengths of the forward and backward lists; set by the host before a build. */
DKMGT_API extern uint32_t fwIdFLNum, fwIdBLNum;
/* The local device identity, filled by checkFirmware2 and dkmgt_firmware_upgrade (one thread
   at a time); the 1.1 and 1.2 calls keep a record of their own and never read it. */
DKMGT_API extern local_info g_local_info;
/* The markers of the four image heads. */
DKMGT_API extern const uint8_t qvHeaderMagicNumber[20];
DKMGT_API extern const uint8_t customHeaderMagicNumber[20];
DKMGT_API extern const uint8_t upgradeHeaderMagicNumber[20];
DKMGT_API extern const uint8_t customUpgradeHeaderMagicNumber[20];
/* Built-in public key texts of vendor IDs 0, 1, 2 and 53. */
DKMGT_API extern const char publicKeyQV[];
DKMGT_API extern const char publicKeyOstrel[];
DKMGT_API extern const char publicKeyKelto[];
DKMGT_API extern const char publicKeyBrisane[];

/* ---------------------------------------------------------------------------
 * Partition records and hex text
 * ------------------------------------------------------------------------- */

/* Prints a partition table. */
DKMGT_API void dkmgt_ptn_dump(const ptn_table *ptn_table);
/* Prints a partition index. */
DKMGT_API void dkmgt_ptn_index_dump(const ptn_index *ptn_index);
/* Position of the first entry named name, or -1. */
DKMGT_API int32_t dkmgt_ptn_get_ptn_index(const ptn_table *ptn_table, const char *name);
/* 1 if the index has an entry named name, else 0. */
DKMGT_API int32_t dkmgt_ptn_check_in_firmware(const ptn_index *ptn_index, const char *name);
/* Releases a partition table (null stops the process). */
DKMGT_API void dkmgt_ptn_destroy(ptn_table *ptn_table);
/* Releases a partition index (null stops the process). */
DKMGT_API void dkmgt_ptn_index_destroy(ptn_index *ptn_index);
/* Hex text to bytes, two digits a byte, as strtoul reads them; 0 for a null pointer. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_str_to_hex(uint8_t *out, const char *text);
/* Appends count bytes as upper-case hex to the text in out; 0 for a null pointer. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_hex_to_str(const uint8_t *in, int32_t count, char *out);

/* ---------------------------------------------------------------------------
 * Table readers. They are given no length: the image must hold the heads it announces.
 * A head that lists more than 16 partitions is refused (null).
 * ------------------------------------------------------------------------- */

/* Partition table of the new firmware inside an upgrade image, or null. */
DKMGT_API DKMGT_CHECK_RESULT ptn_table *dkmgt_firmware_get_ptn_table(const uint8_t *up_buf);
/* Partition table of a flash image whose "qvHead" partition is at offset, or null. */
DKMGT_API DKMGT_CHECK_RESULT ptn_table *dkmgt_flash_get_ptn_table(const uint8_t *flash_buf,
                                                                  uint32_t offset);
/* Partition index of an upgrade image, or null. */
DKMGT_API DKMGT_CHECK_RESULT ptn_index *dkmgt_firmware_get_ptn_index_table(const uint8_t *up_buf);

/* ---------------------------------------------------------------------------
 * Builders
 * ------------------------------------------------------------------------- */

/* Builds the flash image of a model; on success *buf_ptr (free it) and its length. */
DKMGT_API DKMGT_CHECK_RESULT int32_t
dkmgt_firmware_build_flash_binary(const dkmgt_model *model, const dkmgt_id_config *id_config,
                                  uint8_t **buf_ptr, uint32_t *buf_size_ptr);
/* Builds the unsigned upgrade image of a model from its flash image. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_firmware_build_upgrade_binary(
    const dkmgt_model *model, const dkmgt_id_config *id_config, uint8_t **buf_ptr,
    const uint8_t *flash_buf, uint32_t *buf_size_ptr);
/* JSON document {"up-ptn-table": [...]} of a partition index, or null. */
DKMGT_API DKMGT_CHECK_RESULT struct cJSON *dkmgt_firmware_up_ptn_table_build_json(
    const up_ptn_table *ptn_table);

/* ---------------------------------------------------------------------------
 * Acceptance
 * ------------------------------------------------------------------------- */

/* 1 if the upgrade image file may be installed on the device of the flash file, else 0. */
DKMGT_API DKMGT_CHECK_RESULT int32_t checkFirmware2(const char *up_path, const char *flash_path,
                                                    uint32_t offset);
/* Checks the heads of an upgrade image in memory and copies its identity; 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_firmwareInfo_check(const uint8_t *up_buf, uint32_t len,
                                                              up_firmware_info *info);

/* ---------------------------------------------------------------------------
 * Upgrade. Each call checks its whole update before its first write and refuses it (-1, one
 * line, the flash file unchanged) when anything would fail or overlap; afterwards only an I/O
 * error stops it midway. dkmgt_firmware_update_ptn_content is given no image length: the index
 * must lie inside up_buf. dkmgt_firmware_update_ptn reads up_buf up to total_size and flash_buf
 * up to the flash file's size.
 * ------------------------------------------------------------------------- */

/* Moves the partitions whose base changed and that the index does not carry; 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_firmware_update_ptn_table(const char *flash_path,
                                                                     const ptn_table *old_table,
                                                                     const ptn_table *new_table,
                                                                     const ptn_index *index);
/* Writes every partition the index carries at its new base; 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_firmware_update_ptn_content(const char *flash_path,
                                                                       const ptn_table *new_table,
                                                                       const ptn_index *index,
                                                                       const uint8_t *up_buf);
/* Applies an accepted upgrade image in memory to the flash image file; 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_firmware_update_ptn(const char *flash_path,
                                                               uint8_t *up_buf,
                                                               const uint8_t *flash_buf,
                                                               uint32_t offset,
                                                               uint32_t total_size);
/* Checks the upgrade image file and applies it to the flash image file; 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_firmware_upgrade(uint32_t offset, const char *flash_path,
                                                            const char *up_path,
                                                            check_options options);

/* ---------------------------------------------------------------------------
 * Flash-file tools and reports
 * ------------------------------------------------------------------------- */

/* Copies partition name of the flash file out into out_path; 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_firmware_flash_file_read_ptn(const char *flash_path,
                                                                        uint32_t offset,
                                                                        const char *name,
                                                                        const char *out_path);
/* Writes the bytes of in_path into partition name of the flash file; 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_firmware_flash_file_write_ptn(const char *flash_path,
                                                                         uint32_t offset,
                                                                         const char *name,
                                                                         const char *in_path);
/* Writes the cloud info report of the flash file to report_path; 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_firmware_flash_file_read_cloud_info(
    const char *flash_path, uint32_t offset, const char *report_path);
/* Writes the report "current_firmware" in the current directory; 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_firmware_current_config_output(const dkmgt_model *model,
                                                                          const uint8_t *flash_buf,
                                                                          const uint8_t *up_buf);

/* ---------------------------------------------------------------------------
 * File I/O (sizes, offsets and lengths are 32-bit: files below 2 GiB)
 * ------------------------------------------------------------------------- */

/* Size of the file, or -1 when it cannot be opened. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_file_get_size(const char *path);
/* Reads up to max_len bytes of the file; count (may be null) gets the bytes read; 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_file_read(const char *path, void *buf, int32_t max_len,
                                                     uint32_t *count);
/* Reads up to max_len bytes from offset (inside the file); 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_file_read_by_offset(const char *path, int32_t offset,
                                                               void *buf, int32_t max_len,
                                                               uint32_t *count);
/* Creates or replaces the file with len bytes; 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_file_write(const char *path, const void *buf,
                                                      int32_t len, uint32_t *count);
/* Overwrites len bytes of an existing file at offset, never growing it; 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_file_write_by_offset(const char *path, int32_t offset,
                                                                const void *buf, int32_t len,
                                                                uint32_t *count);
/* As dkmgt_file_write_by_offset, in blocks of block_size with one sync at the end; 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t
dkmgt_file_write_by_offset_block_mode(const char *path, int32_t offset, const void *buf,
                                      int32_t len, int32_t block_size, uint32_t *count);
/* Creates every missing directory along path; 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_file_mkdirs(const char *path);

/* ---------------------------------------------------------------------------
 * JSON utilities and validators
 * ------------------------------------------------------------------------- */

/* 1 if name holds only letters, digits, '_', '-' and '.', else 0. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkgmt_ptn_name_validate(const char *name);
/* 1 if each of the first three version numbers is below 256, else 0. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_software_version_validate(const uint32_t *ver);
/* Parses a JSON file, or null. */
DKMGT_API DKMGT_CHECK_RESULT struct cJSON *dkmgt_parse_json_file(const char *path);
/* Parses len bytes of JSON text (no NUL needed), or null. */
DKMGT_API DKMGT_CHECK_RESULT struct cJSON *dkmgt_parse_json_data(const char *data, int32_t len);
/* Writes the tree as formatted text to path; 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_save_json_file(const struct cJSON *json,
                                                          const char *path);

/* ---------------------------------------------------------------------------
 * Factory-info options
 * ------------------------------------------------------------------------- */

/* Parses len bytes of factory-info content into list; 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t fi_build(fi_option_list *list, const uint8_t *buf,
                                              int32_t len);
/* The first option in buf, or null. */
DKMGT_API const uint8_t *fi_option_get_first(const uint8_t *buf, int32_t len);
/* The option after opt (remaining bytes from opt to the end), or null. */
DKMGT_API const uint8_t *fi_option_get_next(const uint8_t *opt, int32_t remaining);
/* Appends an option; 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t fi_option_add_string(fi_option_list *list, uint32_t type,
                                                          uint32_t length, const void *value);
/* Replaces the value of the first option of type; 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t fi_option_modify_string(fi_option_list *list, uint32_t type,
                                                             uint32_t length, const void *value);
/* Copies the value of the first option of type (*length: in room, out length); 0 or -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t fi_option_get(const fi_option_list *list, uint32_t type,
                                                   uint32_t *length, void *value);
/* Prints the options. */
DKMGT_API void fi_dump_print(const fi_option_list *list);
/* Writes the on-flash form to out (room for up to 8242 bytes); bytes written. */
DKMGT_API int32_t fi_save(const fi_option_list *list, uint8_t *out);

/* ---------------------------------------------------------------------------
 * Partition content header
 * ------------------------------------------------------------------------- */

/* Writes the 16-byte content header; 16, or -1. The third argument is not read. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_ptn_header_add(uint8_t *buf, uint32_t buf_size,
                                                          const void *unused, int32_t content_size);
/* 1 and the content's offset and length when buf starts with a valid header, else 0. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_ptn_header_get_content_pos(const uint8_t *buf,
                                                                      uint32_t buf_size,
                                                                      uint32_t *content_offset,
                                                                      uint32_t *content_length);
/* Prints a content header (nothing for null). */
DKMGT_API void dkmgt_ptn_header_dump(const void *header);

/* ---------------------------------------------------------------------------
 * Info records
 * ------------------------------------------------------------------------- */

/* New zeroed firmware info record, or null. */
DKMGT_API DKMGT_CHECK_RESULT dkmgt_ptn_firmware_info *dkmgt_ptn_firmware_info_create(void);
/* Releases a firmware info record (null is ignored). */
DKMGT_API void dkmgt_ptn_firmware_info_destroy(dkmgt_ptn_firmware_info *fwinfo);
/* Prints a firmware info record. */
DKMGT_API void dkmgt_ptn_firmware_info_dump(const dkmgt_ptn_firmware_info *fwinfo);
/* JSON object with "software-version" and "firmware-id", or null. */
DKMGT_API DKMGT_CHECK_RESULT struct cJSON *dkmgt_ptn_firmware_info_build_json(
    const dkmgt_ptn_firmware_info *fwinfo);

/* New device info record (fields not set), or null. */
DKMGT_API DKMGT_CHECK_RESULT dkmgt_ptn_device_info *dkmgt_ptn_device_info_create(void);
/* Releases a device info record (null is ignored). */
DKMGT_API void dkmgt_ptn_device_info_destroy(dkmgt_ptn_device_info *devinfo);
/* Prints a device info record. */
DKMGT_API void dkmgt_ptn_device_info_dump(const dkmgt_ptn_device_info *devinfo);
/* Fills devinfo from a JSON object; 0 when all eight fields were filled, else -1. */
DKMGT_API DKMGT_CHECK_RESULT int32_t
dkmgt_ptn_device_info_json_parse(const struct cJSON *json_root, dkmgt_ptn_device_info *devinfo);
/* New device info record filled from a JSON object, or null. */
DKMGT_API DKMGT_CHECK_RESULT dkmgt_ptn_device_info *dkmgt_ptn_device_info_build(
    const struct cJSON *json_root);
/* New device info record filled from len bytes of JSON text, or null. */
DKMGT_API DKMGT_CHECK_RESULT dkmgt_ptn_device_info *dkmgt_ptn_device_info_build_by_json_data(
    const char *data, int32_t len);

/* ===========================================================================
 * Low-level crypto: MD5, big numbers, SHA-1 and SHA-512, RSA verification (1.0, the
 * format's own), Ed25519 verification (1.1)
 * ========================================================================= */

/* ---------------------------------------------------------------------------
 * MD5
 * ------------------------------------------------------------------------- */

/* Starts a digest. */
DKMGT_API void MD5_Init(md5_ctx *ctx);
/* Feeds len bytes. */
DKMGT_API void MD5_Update(md5_ctx *ctx, const void *data, uint32_t len);
/* Finishes the digest into out (16 bytes) and ctx->digest. */
DKMGT_API void MD5_Final(uint8_t *out, md5_ctx *ctx);

/* ---------------------------------------------------------------------------
 * Big numbers. Numbers returned are new and released with RSA_freebn; inputs
 * are only read. A zero or untrimmed modulus (length 0 or top limb zero), a
 * base whose value needs more limbs than the modulus (RSA_modpow), a number
 * without inverse (RSA_modinv) and working storage that cannot be had give
 * null.
 * ------------------------------------------------------------------------- */

/* Storage of size bytes, or null. */
DKMGT_API void *RSA_safemalloc(uint64_t size);
/* Releases storage (null is ignored). */
DKMGT_API void RSA_safefree(void *ptr);
/* New number with n zero limbs, length n; stops the process without memory or
   for n outside 0 .. 65535. */
DKMGT_API RSA_bignum RSA_newbn(int32_t n);
/* Wipes and releases a number (null is ignored). */
DKMGT_API void RSA_freebn(RSA_bignum bn);
/* New number of the low 32 bits of value. */
DKMGT_API RSA_bignum RSA_bignum_from_long(uint64_t value);
/* New number from nbytes bytes, most significant first, trimmed; null for a
   negative nbytes or one above 131070 (more limbs than a length can count). */
DKMGT_API RSA_bignum RSA_bignum_from_bytes(const uint8_t *data, int32_t nbytes);
/* Writes 2 x length bytes, most significant first; 0, or -1 when capacity is too small. */
DKMGT_API DKMGT_CHECK_RESULT int32_t RSA_bignum_to_bytes(RSA_bignum bn, uint8_t *out,
                                                         int32_t capacity);
/* Byte i of the value (0 = least significant). */
DKMGT_API int32_t RSA_bignum_byte(RSA_bignum bn, int32_t i);
/* Number of significant bits. */
DKMGT_API int32_t RSA_bignum_bitcount(RSA_bignum bn);
/* -1, 0 or 1 as a is below, equal to or above b. */
DKMGT_API int32_t RSA_bignum_cmp(RSA_bignum a, RSA_bignum b);
/* a mod modulus, with the modulus's length. */
DKMGT_API RSA_bignum RSA_bigmod(RSA_bignum a, RSA_bignum modulus);
/* p x q mod modulus, trimmed. */
DKMGT_API RSA_bignum RSA_modmul(RSA_bignum p, RSA_bignum q, RSA_bignum modulus);
/* base to the power exponent mod modulus, trimmed. */
DKMGT_API RSA_bignum RSA_modpow(RSA_bignum base, RSA_bignum exponent, RSA_bignum modulus);
/* a x b + addend (addend may be null). */
DKMGT_API RSA_bignum RSA_bigmuladd(RSA_bignum a, RSA_bignum b, RSA_bignum addend);
/* Inverse of number modulo modulus. */
DKMGT_API RSA_bignum RSA_modinv(RSA_bignum number, RSA_bignum modulus);
/* Prints a number. */
DKMGT_API void RSA_bignum_dump(RSA_bignum bn);

/* ---------------------------------------------------------------------------
 * SHA-1 and SHA-512
 * ------------------------------------------------------------------------- */

/* SHA-1 of len bytes into out (20 bytes); a negative len is taken as 0. */
DKMGT_API void RSA_SHA_Simple(const void *data, int32_t len, uint8_t *out);
/* Starts a SHA-512 digest. */
DKMGT_API void RSA_SHA512_Init(sha512_ctx *ctx);
/* Feeds len bytes; a negative len feeds nothing. */
DKMGT_API void RSA_SHA512_Bytes(sha512_ctx *ctx, const void *data, int32_t len);
/* Finishes the digest into out (64 bytes). */
DKMGT_API void RSA_SHA512_Final(sha512_ctx *ctx, uint8_t *out);

/* ---------------------------------------------------------------------------
 * Signature verification
 * ------------------------------------------------------------------------- */

/* 1 if sig (least significant byte first) is a PKCS #1 v1.5 SHA-1 signature of data
   under the Base64 public-key blob text key, else 0. Also 0 for a key whose modulus
   would reach past the decoded blob, a bit length below 8, a zero modulus or one
   under 38 bytes, a signature value at or above the modulus, and a negative
   data_len. The key text is never read past its NUL. */
DKMGT_API DKMGT_CHECK_RESULT int32_t
rsaVerifySignByBase64EncodePublicKeyBlob(const char *key, uint64_t key_len, const uint8_t *data,
                                         int32_t data_len, const uint8_t *sig, uint64_t sig_len);

/* (1.1) 1 if sig is a valid Ed25519 signature of the msg_len bytes at msg (null when 0) under
   public_key, else 0; a non-canonical S, key or R is refused. */
DKMGT_API DKMGT_CHECK_RESULT int32_t dkmgt_ed25519_verify(const uint8_t public_key[32],
                                                          const uint8_t *msg, uint64_t msg_len,
                                                          const uint8_t sig[64]);

#ifdef __cplusplus
}
#endif

#endif /* DKMGT_H */
