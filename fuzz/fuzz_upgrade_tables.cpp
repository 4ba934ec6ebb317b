// An upgrade image through the length-checked table readers: the new
// firmware's partition table, the partition index and the qv head lookup.
#include <cstring>
#include <string>

#include "dkmgt.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "fuzz_support.h"

namespace L = dkmgt::layout;

namespace {

// A head's 12-byte name field as the text a caller would look up.
std::string name_text(const char (&field)[12]) {
    return std::string(field, strnlen(field, 12));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dkmgt_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ptn_table *table = dkmgt::read_upgrade_ptn_table(data, size);
    ptn_index *index = dkmgt::read_upgrade_ptn_index(data, size);
    uint32_t qv_offset = 0;
    const bool located = dkmgt::find_upgrade_qv_head(data, size, &qv_offset);

    if (index != nullptr) {
        FUZZ_CHECK(index->ptn_num <= L::kMaxPtns);
        FUZZ_CHECK(L::cu::entry(index->ptn_num) <= size);
        dkmgt_ptn_index_dump(index);
        for (uint32_t i = 0; i < index->ptn_num; ++i) {
            FUZZ_CHECK(dkmgt_ptn_check_in_firmware(index, name_text(index->ptns[i].name).c_str()) ==
                       1);
        }
    }
    if (table != nullptr) {
        // A table comes only from an index that names "qvHead", whose custom
        // qv head lies inside the image.
        FUZZ_CHECK(table->ptn_num <= L::kMaxPtns);
        FUZZ_CHECK(index != nullptr && located);
        FUZZ_CHECK(uint64_t{qv_offset} + L::kQvHeadBytes <= size);
        dkmgt_ptn_dump(table);
        for (uint32_t i = 0; i < table->ptn_num; ++i) {
            const int32_t at =
                dkmgt_ptn_get_ptn_index(table, name_text(table->ptns[i].name).c_str());
            FUZZ_CHECK(at >= 0 && static_cast<uint32_t>(at) <= i);
        }
    }
    // The lookup ignores the marker; with the marker right it agrees with the index reader.
    if (located &&
        std::memcmp(data + L::cu::kMagic, customUpgradeHeaderMagicNumber, L::kMagicSize) == 0) {
        FUZZ_CHECK(index != nullptr && dkmgt_ptn_check_in_firmware(index, "qvHead") == 1);
    }
    if (table != nullptr) dkmgt_ptn_destroy(table);
    if (index != nullptr) dkmgt_ptn_index_destroy(index);
    return 0;
}
