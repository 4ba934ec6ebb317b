// MD5 against OpenSSL's EVP MD5 on the same buffer.
#include <openssl/evp.h>

#include "bench.h"
#include "dkmgt_internal.h"

namespace {

// Takes all of our timings before the reference's, with one best_seconds call per side.
std::vector<dkmgt_bench::Row> md5_rows() {
    std::vector<dkmgt_bench::Row> rows;
    for (size_t size : {size_t(16) << 20, size_t(4) << 10}) {
        std::vector<uint8_t> buf(size, 0x5a);
        // 16 MiB gets 5 timed calls and 4 KiB gets 2000.
        const int reps = size > 65536 ? 5 : 2000;
        uint8_t out[64];
        unsigned int out_len = 0;
        dkmgt_bench::Row row;
        // Always in KiB, so 16 MiB appears as "MD5 16384 KiB".
        row.name = "MD5 " + std::to_string(size >> 10) + " KiB";
        row.bytes = double(size);
        row.reference_name = "OpenSSL EVP MD5";
        row.ours = dkmgt_bench::best_seconds(reps, [&] {
            dkmgt::md5_digest(buf.data(), buf.size(), out);
            dkmgt_bench::keep(out);
        });
        row.reference = dkmgt_bench::best_seconds(reps, [&] {
            EVP_Digest(buf.data(), buf.size(), out, &out_len, EVP_md5(), nullptr);
            dkmgt_bench::keep(out);
        });
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

// Shares the name "crypto" with another group; both stay registered and one filter selects both.
DKMGT_BENCH_GROUP("crypto", md5_rows);
