// The Windows sound output's seam for tests: the function that creates the DirectSound object,
// so that a test can hand the output a device of its own and watch every call made on it.
#pragma once

#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>

namespace ember {

using DirectSoundCreateFn = HRESULT(WINAPI*)(LPCGUID guid, LPDIRECTSOUND* device, LPUNKNOWN outer);

// The next soundOpen creates its device through create; null returns to the system's
// DirectSoundCreate.
void soundUseDirectSoundCreate(DirectSoundCreateFn create);

}  // namespace ember
