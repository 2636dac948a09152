// Arbitrary bytes as tolvnet-cwmp's model file and as a device's values
// file (its own changes over the default model).  A model that reads has
// sorted, distinct names; values that read are written back and read again
// to the same text.
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "model.h"

using namespace tolvnet_cwmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    Model m;
    std::string error;
    if (m.Load(text, &error)) {
        for (size_t i = 1; i < m.params().size(); i++)
            if (!(m.params()[i - 1].name < m.params()[i].name))
                abort();  // sorted, each name once
    } else if (error.empty()) {
        abort();  // a refusal says why
    }
    static std::shared_ptr<Model> base = [] {
        auto b = std::make_shared<Model>();
        std::string e;
        if (!b->Load(kDefaultModel, &e))
            abort();
        return b;
    }();
    DeviceModel device(base);
    if (device.Restore(text)) {
        std::string saved = device.Save();
        DeviceModel again(base);
        if (!again.Restore(saved) || again.Save() != saved)
            abort();  // what is written reads back the same
        // The model stays usable whatever the values said.
        std::vector<std::pair<std::string, bool>> names;
        device.NamesUnder("", false, &names);
        uint32_t n;
        device.AddInstance("Device.WiFi.SSID.", &n);
    }
    return 0;
}
