// The verdict tests' images: a device's flash and the next release's upgrade
// image for it (a new kernel, the device's FwID in its FL), not yet signed.
#pragma once

#include <cstdint>

#include "dkmgt_test_support.h"
#include "model_fixture.h"

namespace verdict_test {

using dkmgt_test::Bytes;
using dkmgt_test::FirmwareFixture;

constexpr uint32_t kQvHead = 0xC000;
constexpr uint16_t kVendor = 0x0002;

struct NextRelease {
    NextRelease() {
        FirmwareFixture device;
        flash = device.build_flash();
        fwid.assign(flash.begin() + kQvHead + 176, flash.begin() + kQvHead + 192);
        FirmwareFixture next;
        next.set_content("kernel", FirmwareFixture::make_content("kernel, next release",
                                                                 next.ptn("kernel").content_size));
        next.set_fwid(3, fwid, true, false);
        up = next.build_upgrade(next.build_flash());
    }
    Bytes flash, up;
    Bytes fwid;  // the device's
};

}  // namespace verdict_test
