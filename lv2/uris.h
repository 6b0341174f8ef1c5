// The plugin's URIs, shared by the plugin, the generator of its Turtle and its tests.
#pragma once

#define EMBER_LV2_URI "http://ember.invalid/lv2/ember"
#define EMBER_LV2_PREFIX EMBER_LV2_URI "#"
#define EMBER_LV2_BANK EMBER_LV2_PREFIX "bank"  // the bank file to load (atom:Path)
#define EMBER_LV2_BANK_CHUNK EMBER_LV2_PREFIX "bankChunk"  // the bank in a saved state (atom:Chunk)
#define EMBER_LV2_EDIT_PROGRAM EMBER_LV2_PREFIX "editProgram"  // the patch the field parameters edit
#define EMBER_LV2_WRITE_SOURCE EMBER_LV2_PREFIX "writeSource"  // writes the bank as a song source (atom:Path)

namespace ember::lv2 {

// Port indices.
enum Port : unsigned { PORT_CONTROL = 0, PORT_NOTIFY = 1, PORT_OUT_L = 2, PORT_OUT_R = 3 };

}  // namespace ember::lv2
