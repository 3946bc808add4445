// Messages and loader words as the service protocol carries them. Private to
// this folder.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/esbuild/esbuild.h"
#include "internal/platform/esbuild/packet.h"

namespace vorn::platform::esbuild {

// The flag word of a loader; None goes as "default", which esbuild's
// extension table treats as no loader.
const char* LoaderWord(Loader l);

// A complete message map: the service crashes on one with fields missing.
packet::Value MessageToValue(const Message& m);
std::vector<Message> MessagesFromValue(const packet::Value* list);

}  // namespace vorn::platform::esbuild
