// MIDI files in and out: what is carried, what is dropped with a warning, rescaled ticks,
// malformed files rejected, and export then import keeping every event.
#include "songlib/midi.h"

#include <gtest/gtest.h>

#include "data/embedded_song.h"

namespace ember::songlib {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds small MIDI files byte by byte, as a header chunk followed by track chunks, and passes
// them to importMidi together with a song that already holds the patches. Import fills in the
// song's events, tempo and length, adds its remarks to a list of warnings and throws MidiError for
// what it refuses; the tests check all three results. The later tests export songs with exportMidi
// and import the result into a copy of the same song, so that the patches are there and the events
// can be compared one by one.
Bytes chunk(const char* id, const Bytes& body) {
  Bytes out(id, id + 4);
  const uint32_t n = static_cast<uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));  // big-endian length
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The body is three 16-bit big-endian fields. The high bytes of format and track count are fixed
// at 0, so these hold up to 255; the division is split in two, so 0xE728 is stored as E7 28.
Bytes header(int format, int tracks, int division) {
  return chunk("MThd", {0, uint8_t(format), 0, uint8_t(tracks), uint8_t(division >> 8), uint8_t(division)});
}

// Chunks stand side by side in a MIDI file, the header does not enclose the tracks, so joining the
// parts is enough.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Format 0, 96 ticks a quarter: tempo and 3/8 at 0, running status, both kinds of note-off,
// controllers 7 and 10 (twice), aftertouch, a program, a bend, a tempo change at tick 192.
const Bytes kFormat0 = cat(
    {header(0, 1, 96), chunk("MTrk", {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // 500000 us
                                      0x00, 0xFF, 0x58, 0x04, 0x03, 0x03, 0x18, 0x08,  // 3/8
                                      0x00, 0xC2, 0x05,  // program 5, channel 2
                                      0x00, 0x92, 60,   100,  // note on
                                      0x30, 64,   90,  // running status: note on 64 at tick 48
                                      0x00, 0xB2, 0x07, 99,  // controller 7
                                      0x00, 0x0A, 10,  // running status: controller 10
                                      0x10, 0x0A, 20,  // controller 10 again: one warning only
                                      0x00, 0xD2, 0x40,  // channel aftertouch
                                      0x20, 0x92, 60,   0,  // note-on velocity 0 at tick 96
                                      0x00, 0x82, 64,   0x40,  // note-off at tick 96
                                      0x00, 0xE2, 0x00, 0x50,  // bend
                                      0x81, 0x40, 0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90,  // tempo 250000 at tick 288
                                      0x00, 0xB5, 0x07, 1,  // a channel without notes
                                      0x01, 0xFF, 0x2F, 0x00})});

TEST(MidiImport, CarriesEventsRescalesTicksAndWarnsOncePerKind) {
  SongModel song = makeSong();
  // makeSong brings one patch; five more give programs 0 to 5. With fewer, the program change in
  // the file would be refused.
  for (int i = 0; i < 5; ++i) song.patches.push_back(defaultPatch());  // program 5 is used
  std::vector<std::string> warnings;
  importMidi(kFormat0.data(), kFormat0.size(), 128, song, warnings);
  EXPECT_EQ(song.division, 128u);
  ASSERT_EQ(song.tempo.size(), 2u);
  EXPECT_EQ(song.tempo[0].usPerQuarter, 500000u);
  EXPECT_EQ(song.tempo[0].numerator, 3);
  EXPECT_EQ(song.tempo[0].denominator, 8);
  EXPECT_EQ(song.tempo[0].third, 8);
  EXPECT_EQ(song.tempo[1].tick, 384u);  // 288 x 128 / 96
  EXPECT_EQ(song.tempo[1].usPerQuarter, 250000u);
  EXPECT_EQ(song.tempo[1].numerator, 3);  // the signature stays in force
  const Track& t = song.channels[2];
  ASSERT_EQ(t.notes.size(), 4u);
  // File ticks 0, 48, 96 and 96 times 128 / 96. The note-on with velocity 0 and the note-off with
  // release velocity 64 both arrive as velocity 0.
  const uint64_t ticks[] = {0, 64, 128, 128};
  const int notes[] = {60, 64, 60, 64};
  const int vels[] = {100, 90, 0, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(t.notes[i].tick, ticks[i]);
    EXPECT_EQ(t.notes[i].note, notes[i]);
    EXPECT_EQ(t.notes[i].velocity, vels[i]);
  }
  ASSERT_EQ(t.programs.size(), 1u);
  EXPECT_EQ(t.programs[0].value, 5);
  ASSERT_EQ(t.controllers[6].size(), 1u);
  // Controller 7 comes with delta 0 after the note at file tick 48, so it lands on 64 as well.
  EXPECT_EQ(t.controllers[6][0].tick, 64u);
  EXPECT_EQ(t.controllers[6][0].value, 99);
  ASSERT_EQ(t.bends.size(), 1u);
  // A bend keeps its two data bytes apart; this is the second of 00 50.
  EXPECT_EQ(t.bends[0].second, 0x50);
  EXPECT_TRUE(song.channels[5].empty());
  EXPECT_FALSE(song.channels[5].hasOtherEvents());
  // 289 x 128 / 96 is 385.33, kept as 385.
  EXPECT_EQ(song.songLength, 385u);  // end of track at file tick 289
  const std::vector<std::string> expect = {
      "controller 10 dropped (only controllers 1 to 7 are carried)", "channel aftertouch dropped",
      "channel 5 has no notes: its program, controller and bend events dropped",
      "pitch bends have no effect in the engine (channels 2): kept, not heard",
      "controllers without a route in their channel's patch have no effect: cc7 on channel 2"};
  // The whole list is compared, so wording, order and count are all fixed. Channel 5 also had a
  // controller 7, but its events were dropped, so the last warning names channel 2 alone.
  EXPECT_EQ(warnings, expect);
  EXPECT_FALSE(song.patches.empty());  // the patches stay
}

TEST(MidiImport, Format1MergesTracksInTickOrder) {
  // Times are variable-length, 7 bits a byte: 83 60 is 3 x 128 + 96 = 480 and 81 70 is 128 + 112 =
  // 240. The first note track runs from 0 to 480, the second from 240 to 480. The header's count
  // of 3 covers the MTrk chunks only, not the unknown one.
  const Bytes file = cat({header(1, 3, 480),
                          chunk("MTrk", {0x00, 0xFF, 0x51, 0x03, 0x05, 0xAB, 0x3F, 0x00, 0xFF, 0x2F, 0x00}),
                          chunk("XFIL", {1, 2, 3}),  // unknown chunks are skipped
                          chunk("MTrk", {0x00, 0x90, 40, 80, 0x83, 0x60, 40, 0, 0x00, 0xFF, 0x2F, 0x00}),
                          chunk("MTrk", {0x81, 0x70, 0x90, 50, 70, 0x81, 0x70, 0x80, 50, 0, 0x00, 0xFF, 0x2F, 0x00})});
  SongModel song = makeSong();
  std::vector<std::string> warnings;
  importMidi(file.data(), file.size(), 128, song, warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(song.tempo[0].usPerQuarter, 371519u);
  const auto& n = song.channels[0].notes;
  ASSERT_EQ(n.size(), 4u);
  // 480 and 240 ticks become 128 and 64; the note-off of 40 and the note-off of 50 share tick 128.
  EXPECT_EQ(n[0].note, 40);
  EXPECT_EQ(n[1].tick, 64u);
  EXPECT_EQ(n[1].note, 50);
  EXPECT_EQ(n[2].tick, 128u);
  EXPECT_EQ(n[2].note, 40);
  // At equal ticks the events of the earlier track come first, so 40 stands before 50.
  EXPECT_EQ(n[3].note, 50);
}

TEST(MidiImport, MalformedFilesAreRejectedWithAMessage) {
  // Shared by the cases whose defect lies in the header or the track count, so that the track
  // itself is not what sets them apart.
  const Bytes track = {0x00, 0x90, 60, 100, 0x00, 0xFF, 0x2F, 0x00};
  // Most defects are a few bytes in the track. In the last case 8F FF FF 7F is a delta of 2^25 - 1
  // = 33554431 ticks, already above the 24-bit limit of 16777215 before the rescale from division
  // 1 to 128 makes it larger.
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"not midi", {'R', 'I', 'F', 'F', 0, 0, 0, 6}},
      {"format 2", cat({header(2, 1, 96), chunk("MTrk", track)})},
      {"SMPTE division", cat({header(0, 1, 0xE728), chunk("MTrk", track)})},
      {"division 0", cat({header(0, 1, 0), chunk("MTrk", track)})},
      {"format 0 with two tracks", cat({header(0, 2, 96), chunk("MTrk", track), chunk("MTrk", track)})},
      {"missing track", cat({header(1, 2, 96), chunk("MTrk", track)})},
      {"running status with none set", cat({header(0, 1, 96), chunk("MTrk", {0x00, 60, 100, 0x00, 0xFF, 0x2F, 0x00})})},
      {"five-byte time", cat({header(0, 1, 96), chunk("MTrk", {0x81, 0x81, 0x81, 0x81, 0x01, 0xFF, 0x2F, 0x00})})},
      {"no end of track", cat({header(0, 1, 96), chunk("MTrk", {0x00, 0x90, 60, 100})})},
      {"data byte over 127", cat({header(0, 1, 96), chunk("MTrk", {0x00, 0x90, 60, 0x90, 0x00, 0xFF, 0x2F, 0x00})})},
      {"meta past the chunk",
       cat({header(0, 1, 96), chunk("MTrk", {0x00, 0xFF, 0x01, 0x40, 'a', 0x00, 0xFF, 0x2F, 0x00})})},
      {"system status", cat({header(0, 1, 96), chunk("MTrk", {0x00, 0xF8, 0x00, 0xFF, 0x2F, 0x00})})},
      {"short tempo", cat({header(0, 1, 96), chunk("MTrk", {0x00, 0xFF, 0x51, 0x02, 1, 2, 0x00, 0xFF, 0x2F, 0x00})})},
      {"tempo 0", cat({header(0, 1, 96), chunk("MTrk", {0x00, 0xFF, 0x51, 0x03, 0, 0, 0, 0x00, 0xFF, 0x2F, 0x00})})},
      {"gap over 24 bits", cat({header(0, 1, 1), chunk("MTrk", {0x00, 0x90, 60, 100, 0x8F, 0xFF, 0xFF, 0x7F, 60, 0,
                                                                0x00, 0xFF, 0x2F, 0x00})})},
  };
  for (const auto& c : cases) {
    SongModel song = makeSong();
    std::vector<std::string> warnings;
    try {
      importMidi(c.file.data(), c.file.size(), 128, song, warnings);
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const MidiError& e) {
      EXPECT_GT(std::string(e.what()).size(), 10u) << c.name;
    }
  }
  // Every proper prefix, from no bytes at all to one byte short of the end, has to be refused: a
  // cut inside the header, an event or the end-of-track mark must not pass as a shorter song.
  for (size_t n = 0; n < kFormat0.size(); ++n) {
    SongModel song = makeSong();
    std::vector<std::string> warnings;
    EXPECT_THROW(importMidi(kFormat0.data(), n, 128, song, warnings), MidiError) << n;
  }
}

// The song is taken by value and returned, so a caller's model stays as it was and can be used for
// several imports. Left out, it is a new song with a single patch, enough for files that select no
// program above 0.
SongModel imported(const Bytes& file, const MidiImportOptions& o, std::vector<std::string>& warnings,
                   SongModel song = makeSong()) {
  importMidi(file.data(), file.size(), o, song, warnings);
  return song;
}

// For tests that look for one remark among others; part need only occur somewhere in a warning.
bool anyHas(const std::vector<std::string>& warnings, const std::string& part) {
  for (const auto& w : warnings) {
    if (w.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(MidiImport, KeepsTheFilesDivisionAndNamesNotesThatARescaleCollapses) {
  // 960 ticks a quarter: a 3-tick grace note at tick 960, then a quarter note.
  const Bytes file = cat(
      {header(0, 1, 960), chunk("MTrk", {0x87, 0x40, 0x90, 61,   90,   0x03, 0x80, 61,   0,    0x00, 0x90,
                                         62,   90,   0x87, 0x40, 0x80, 62,   0,    0x00, 0xFF, 0x2F, 0x00})});
  std::vector<std::string> warnings;
  // Default options keep the division of the file. 87 40 is 7 x 128 + 64 = 960, so the grace note
  // starts at 960 and ends at 963.
  const SongModel kept = imported(file, {}, warnings);
  EXPECT_EQ(kept.division, 960u);
  ASSERT_EQ(kept.channels[0].notes.size(), 4u);
  EXPECT_EQ(kept.channels[0].notes[1].tick, 963u);  // the grace note keeps its 3 ticks
  EXPECT_TRUE(warnings.empty());
  MidiImportOptions o;
  o.division = 128;
  const SongModel rescaled = imported(file, o, warnings);
  EXPECT_EQ(rescaled.division, 128u);
  // At 128 the grace note runs from 128 to 128.4, which is the same tick. The quarter note, 963 to
  // 1923, still gets 128 ticks, so one note is named.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(
      warnings[0],
      "1 note gets length 0 at division 128 (the file has 960): channel 0 (MIDI channel 1) note 61 at file tick 960");
}

TEST(MidiImport, ReadsTracksPastTheHeadersCountAndEndsAtTheBarEnd) {
  const Bytes track = {0x00, 0x90, 60,   100,  0x64, 0x80,
                       60,   0,    0x00, 0xFF, 0x2F, 0x00};  // ends at its note-off, tick 100
  const Bytes second = {0x00, 0x91, 64, 100, 0x81, 0x00, 0x81, 64, 0, 0x00, 0xFF, 0x2F, 0x00};
  std::vector<std::string> warnings;
  // The three zero bytes at the end are too few for a chunk's id and length; they neither fail the
  // import nor count as a track.
  const SongModel song = imported(cat({header(1, 1, 96), chunk("MTrk", track), chunk("MTrk", second), Bytes(3, 0)}), {},
                                  warnings);
  EXPECT_EQ(song.channels[1].notes.size(), 2u);
  EXPECT_TRUE(anyHas(warnings, "the header announces 1 tracks, the file holds 2: all of them imported"));
  // The last event and the end of track share tick 128, so the end says nothing about the intended
  // length and the bar is filled: 4 quarters x 96.
  EXPECT_EQ(song.songLength, 384u);  // the end of the 4/4 bar, not the note-off at 128
  // An end of track after the last event is where the song ends.
  const Bytes later = {0x00, 0x90, 60, 100, 0x64, 0x80, 60, 0, 0x0A, 0xFF, 0x2F, 0x00};
  // Here the note-off is at 100 and the end of track 10 ticks later, so 110 is taken as it stands,
  // without filling the bar.
  EXPECT_EQ(imported(cat({header(0, 1, 96), chunk("MTrk", later)}), {}, warnings).songLength, 110u);
}

TEST(MidiImport, ProgramsBeyondThePatchesAreRefusedAtTheirByteInTheFile) {
  std::vector<std::string> warnings;
  try {
    imported(kFormat0, {}, warnings);  // program 5, one patch
    FAIL() << "imported";
  } catch (const MidiError& e) {
    // The message counts channels both ways, from 0 as in the model and from 1 as in MIDI
    // programs. Its byte is the status byte of the program change.
    EXPECT_STREQ(e.what(), "channel 2 (MIDI channel 3) selects program 5 at byte 38, but the patches give 1 program");
  }
  // 14 bytes of header chunk, 8 of track id and length, 7 for the tempo, 8 for the signature and 1
  // for the delta put the status byte at offset 38.
  EXPECT_EQ(kFormat0[38], 0xC2);
}

TEST(MidiImport, TransposesAndSplitsDrumsAndNamesWhatHasNoEffect) {
  // MIDI channel 10: kick 36, snare 38, kick again; MIDI channel 16: one note.
  const Bytes file = cat(
      {header(0, 1, 96), chunk("MTrk", {0x00, 0x99, 36, 100, 0x10, 0x89, 36, 0,  0x00, 0x99, 38,   90,
                                        0x10, 0x89, 38, 0,   0x00, 0x99, 36, 80, 0x10, 0x89, 36,   0,
                                        0x00, 0x9F, 50, 100, 0x10, 0x8F, 50, 0,  0x00, 0xFF, 0x2F, 0x00})});
  std::vector<std::string> warnings;
  MidiImportOptions o;
  o.transpose = 12;
  const SongModel plain = imported(file, o, warnings);
  // Without the split, the drum channel is transposed like the others: 36 + 12 here, 50 + 12 on
  // channel 15.
  EXPECT_EQ(plain.channels[9].notes[0].note, 48);
  EXPECT_EQ(plain.channels[15].notes[0].note, 62);
  EXPECT_TRUE(
      anyHas(warnings, "channel 9 (MIDI channel 10), the drum channel of General MIDI files, plays 2 note numbers"));
  EXPECT_TRUE(anyHas(warnings, "channel 15 (MIDI channel 16) is the speech channel"));

  SongModel kit = makeSong();
  // The names go in against the order in which the file plays the drums: "drum 38" becomes patch 1
  // and "drum 36" patch 2. The programs checked below can therefore come only from matching names,
  // not from position.
  for (const char* name : {"drum 38", "drum 36"}) {
    kit.patches.push_back(defaultPatch());
    // Brings the names up to the number of patches, so that back() is the name of the patch just
    // added.
    kit.patchNames.resize(kit.patches.size());
    kit.patchNames.back() = name;
  }
  o.splitDrums = true;
  warnings.clear();
  const SongModel split = imported(file, o, warnings, kit);
  EXPECT_TRUE(split.channels[9].empty());
  // The two kicks, each with its note-on and note-off, make four entries; the snare, first heard
  // later, takes the next free channel with two.
  ASSERT_EQ(split.channels[0].notes.size(), 4u);  // drum 36 on the first free channel, untransposed
  EXPECT_EQ(split.channels[0].notes[0].note, 36);
  EXPECT_EQ(split.channels[0].programs[0].value, 2);
  ASSERT_EQ(split.channels[1].notes.size(), 2u);
  EXPECT_EQ(split.channels[1].programs[0].value, 1);
  EXPECT_FALSE(anyHas(warnings, "note numbers with one patch"));
  // Patch 2 was the one named "drum 36"; under another name it no longer serves that note, and the
  // import is refused instead of falling back to some other patch.
  kit.patchNames[2] = "kick";
  EXPECT_THROW(imported(file, o, warnings, kit), MidiError);  // no patch for note 36
  o.transpose = 100;  // 50 + 100
  EXPECT_THROW(imported(file, o, warnings), MidiError);
}

// The counts are asserted before each loop because both songs are indexed by the size of the
// first. A failed assertion leaves this helper only, and the calling test goes on. Program changes
// are compared by value, notes and controllers by tick as well.
void expectSameEvents(const SongModel& a, const SongModel& b) {
  for (int ch = 0; ch < SONG_CHANNELS; ++ch) {
    const Track& x = a.channels[ch];
    const Track& y = b.channels[ch];
    ASSERT_EQ(x.notes.size(), y.notes.size()) << ch;
    for (size_t i = 0; i < x.notes.size(); ++i) {
      EXPECT_EQ(x.notes[i].tick, y.notes[i].tick);
      EXPECT_EQ(x.notes[i].note, y.notes[i].note);
      EXPECT_EQ(x.notes[i].velocity, y.notes[i].velocity);
    }
    ASSERT_EQ(x.programs.size(), y.programs.size()) << ch;
    for (size_t i = 0; i < x.programs.size(); ++i) EXPECT_EQ(x.programs[i].value, y.programs[i].value);
    for (int c = 0; c < SONG_CONTROLLERS; ++c) {
      ASSERT_EQ(x.controllers[c].size(), y.controllers[c].size()) << ch << " cc" << c + 1;
      for (size_t i = 0; i < x.controllers[c].size(); ++i) {
        EXPECT_EQ(x.controllers[c][i].tick, y.controllers[c][i].tick);
        EXPECT_EQ(x.controllers[c][i].value, y.controllers[c][i].value);
      }
    }
  }
}

TEST(MidiRoundTrip, ExportThenImportKeepsEveryEvent) {
  SongModel small = makeSong(96, 600000);
  small.addTempo(960, 400000, 7, 8, 8);
  small.addNote(0, 0, 60, 100, 96);
  small.addNote(0, 96, 60, 80, 96);  // the off of the first and the on of the second share a tick
  small.addNote(9, 5, 36, 127, 0);  // zero length
  // Tick 5 of channel 9 holds a zero-length note, a program and two controllers. The note's on and
  // off must come back in that order, and controllers 1 and 7 are the two ends of the range that
  // is carried.
  small.addProgram(9, 5, 0);
  small.addController(9, 5, 1, 3);
  small.addController(9, 5, 7, 127);
  small.addBend(9, 6, 1, 2);
  const SongModel embeddedModel = decodeSong(std::vector<uint8_t>(embeddedSong, embeddedSong + embeddedSongSize));
  // The cast gives both pointers the same type; otherwise the element type of the braced list
  // could not be deduced from a plain and a const pointer.
  for (const SongModel* m : {static_cast<const SongModel*>(&small), &embeddedModel}) {
    std::vector<std::string> warnings;
    const Bytes midi = exportMidi(*m, warnings);
    EXPECT_TRUE(warnings.empty());
    // Starts as a copy because a MIDI file carries no patches, and the import checks program
    // changes against those of the song it is given.
    SongModel back = *m;
    importMidi(midi.data(), midi.size(), MidiImportOptions{}, back, warnings);  // the file's division
    // Other warnings are allowed: the small song has a bend, for instance, which is kept but
    // reported as having no effect.
    for (const auto& w : warnings) EXPECT_EQ(w.find("dropped"), std::string::npos) << w;  // nothing is lost
    EXPECT_EQ(back.division, m->division);
    expectSameEvents(*m, back);
    // Transposed out and back: the same events.
    const Bytes down = exportMidi(*m, warnings, -12);
    MidiImportOptions up;
    up.transpose = 12;
    SongModel again = *m;
    importMidi(down.data(), down.size(), up, again, warnings);
    expectSameEvents(*m, again);
    ASSERT_EQ(back.tempo.size(), m->tempo.size());
    for (size_t i = 0; i < m->tempo.size(); ++i) {
      EXPECT_EQ(back.tempo[i].tick, m->tempo[i].tick);
      EXPECT_EQ(back.tempo[i].usPerQuarter, m->tempo[i].usPerQuarter);
      EXPECT_EQ(back.tempo[i].denominator, m->tempo[i].denominator);
    }
  }
  // The embedded song comes back byte for byte.
  std::vector<std::string> warnings;
  SongModel back = embeddedModel;
  const Bytes midi = exportMidi(embeddedModel, warnings);
  // 128 is the embedded song's own division, so no tick is rescaled, which the comparison of whole
  // images depends on.
  importMidi(midi.data(), midi.size(), 128, back, warnings);
  EXPECT_EQ(encodeSong(back), encodeSong(embeddedModel));
}

TEST(MidiExport, ClampsWhatMidiCannotHold) {
  SongModel m = makeSong();
  m.addNote(0, 0, 200, 100, 10);
  std::vector<std::string> warnings;
  const Bytes midi = exportMidi(m, warnings);
  // MIDI notes have 7 bits, so 200 cannot be written. The export still succeeds, and the warning
  // tells of the change.
  EXPECT_EQ(warnings, std::vector<std::string>{"a note number above 127 clamped"});
  m.division = 40000;
  // A division in ticks a quarter has 15 bits in the MIDI header, at most 32767, as the top bit
  // marks SMPTE time. A clamped division would shift the timing of the whole song, so this is an
  // error and not a warning.
  EXPECT_THROW(exportMidi(m, warnings), MidiError);
}

}  // namespace
}  // namespace ember::songlib
