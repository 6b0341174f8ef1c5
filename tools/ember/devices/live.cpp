// ember live: a song's patches and global parameters as a 16-channel instrument played from MIDI
// (JACK MIDI and the ALSA sequencer), through JACK when a server runs, else SDL2 with a short
// buffer; with --play the song plays along, with --watch every save of the source brings its new
// patches in at the next period.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dsp/lfo.h"
#include "ember/devices/runs.h"
#include "ember/devices/terminal.h"
#include "ember/song_input.h"
#include "ember/watch.h"
#include "live/hosts.h"
#include "live/instrument.h"
#include "player/player.h"

namespace ember::tool {
namespace {

using namespace std::chrono_literals;

constexpr int kRefreshMs = 50;
constexpr uint32_t kPeriodMin = 16;

void listPorts() {
  std::printf("JACK MIDI outputs:\n");
  const std::vector<std::string> jack = live::listJackMidiPorts();
  if (jack.empty()) std::printf("  (none, or no JACK server)\n");
  for (const std::string& p : jack) std::printf("  %s\n", p.c_str());
  std::string why;
  const std::vector<std::string> alsa = live::MidiInputs::list(why);
  std::printf("ALSA sequencer inputs:\n");
  if (alsa.empty()) std::printf("  (none%s%s)\n", why.empty() ? "" : ": ", why.c_str());
  for (const std::string& p : alsa) std::printf("  %s\n", p.c_str());
}

// Held keys per channel as one cell each: '.' none, 1 to 9, '+' for more.
std::string heldCells(const live::LiveStatus& s) {
  std::string cells;
  for (int ch = 0; ch < live::MIDI_CHANNELS; ++ch) {
    const uint32_t n = s.held[ch].load(std::memory_order_relaxed);
    cells += n == 0 ? '.' : n > 9 ? '+' : static_cast<char>('0' + n);
  }
  return cells;
}

// The status line, at most columns - 1 wide: what is held, the xruns and the load always, then
// the master level, the meters and the programs of the channels in use as long as they fit.
std::string statusLine(const live::LiveStatus& s, const std::string& error, int columns) {
  std::string line = " held " + heldCells(s);
  char buf[64];
  std::snprintf(buf, sizeof buf, "  xruns %u  load %3.0f%%", s.xruns.load(),
                100.0 * static_cast<double>(s.load.load()));
  line += buf;
  const double db = meanSquareDb(s.master.load());
  if (db > -100.0)
    std::snprintf(buf, sizeof buf, "  master %6.1f dB", db);
  else
    std::snprintf(buf, sizeof buf, "  master   -inf dB");
  std::string meters = " [";
  for (int ch = 0; ch < live::MIDI_CHANNELS; ++ch) meters += meterGlyph(s.meter[ch].load());
  meters += "]";
  std::string programs = "  prog";
  for (int ch = 0; ch < live::MIDI_CHANNELS; ++ch) {
    if (s.held[ch].load() == 0) continue;
    programs += " " + std::to_string(ch + 1) + ":" + std::to_string(s.program[ch].load());
  }
  if (programs == "  prog") programs.clear();
  return fitStatusLine(line, {buf, error.empty() ? meters : "", error.empty() ? programs : ""}, error, columns);
}

}  // namespace

void runLive(const LiveOptions& o) {
  if (o.list) {
    listPorts();
    return;
  }
  if (o.period < kPeriodMin || o.period > live::PERIOD_MAX)
    throw ToolError(
        "--period must be " + std::to_string(kPeriodMin) + " to " + std::to_string(live::PERIOD_MAX) + " frames", 2);
  if (o.watch && o.song.empty()) throw ToolError("--watch needs a song file to watch", 2);
  const live::ChannelMap map = o.channelMap.empty() ? live::identityChannelMap() : live::parseChannelMap(o.channelMap);
  std::optional<SourceWatch> watch;
  if (o.watch) watch.emplace(o.song);
  SongInput song = readSongInput(o.song);
  const std::string name = song.name;
  if (o.seed) lfoUseFixedSeed(*o.seed);

  live::HostOptions hostOptions;
  hostOptions.period = o.period;
  hostOptions.periodGiven = o.period != 256;
  hostOptions.midiIn = o.midiIn;
  hostOptions.reportXruns = o.verbose;
  live::Instrument instrument;
  std::string jackError, sdlError;
  std::unique_ptr<live::AudioHost> host = live::openJack(instrument, hostOptions, jackError);
  if (!host) host = live::openSdl(instrument, hostOptions, sdlError);
  if (!host) throw ToolError("no JACK server and no sound device (" + sdlError + ")", 2);
  instrument.start(std::move(song), host->rate(), o.play, map);

  live::MidiInputs alsa;
  std::vector<std::string> missing;
  std::string midiError;
  if (!alsa.open(instrument, o.midiIn, missing, midiError) && o.verbose)
    std::fprintf(stderr, "ember: no MIDI from the ALSA sequencer: %s\n", midiError.c_str());
  std::string error;
  if (!host->activate(error)) throw ToolError(error, 1);
  for (const std::string& n : missing) {
    if (!host->connectedMidi(n))
      std::fprintf(stderr, "ember: warning: no MIDI port matches '%s' (--list shows them)\n", n.c_str());
  }

  // At most: the period in which an event is collected and the one that renders it, the rest of
  // the engine's control frame (a note is heard from the next frame boundary), the device's own.
  const double rate = host->rate();
  const double frameMs = 1000.0 * synthFrameSize(playerSynthState()) / rate;
  const double ms = 1000.0 * host->latencyFrames() / rate + frameMs;
  std::fprintf(stderr,
               "ember live: %s through %s at %u Hz, period %u frames: %.1f ms from a MIDI event to its first sample "
               "at most (%.1f ms of it the engine's control frame)\n",
               name.c_str(), host->name(), host->rate(), host->period(), ms, frameMs);
  if (o.verbose && std::string(host->name()) == "JACK") {
    const auto limit = std::chrono::steady_clock::now() + 2s;
    while (host->firstFrame() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    std::fprintf(stderr, "ember: engine frame 0 is JACK frame %llu\n",
                 static_cast<unsigned long long>(host->firstFrame()));
  }

  catchQuitSignals();
  RawTerminal terminal;
  const bool ui = !o.noUi && isatty(STDOUT_FILENO) && terminal.enter();
  if (ui)
    std::printf("%s\n",
                firstColumns(" q or Esc quits", static_cast<size_t>(std::max(terminalColumns() - 1, 1))).c_str());
  std::string saveError;
  for (;;) {
    const PlayKey key = ui ? terminal.readKey(kRefreshMs) : KEY_NONE;
    if (!ui) std::this_thread::sleep_for(std::chrono::milliseconds(kRefreshMs));
    if (quitSignal() != 0 || key == KEY_QUIT) break;
    if (watch && watch->saved()) {
      Reload r = reloadSong(o.song);
      if (r.song) {
        instrument.offer(std::move(*r.song));
        saveError.clear();
        if (o.verbose) std::fprintf(stderr, "ember: new patches from %s\n", o.song.c_str());
      } else {
        if (!ui && r.error != saveError) std::fprintf(stderr, "ember: %s\n", r.error.c_str());
        saveError = r.error;
      }
    }
    if (ui) {
      std::fputs(("\r" + statusLine(instrument.status(), saveError, terminalColumns()) + "\x1b[K").c_str(), stdout);
      std::fflush(stdout);
    }
  }
  host->deactivate();
  if (ui) std::printf("\n");
  terminal.leave();
  if (o.verbose) {
    const live::LiveStatus& s = instrument.status();
    const double mean = s.audioNs.load()
                            ? 100.0 * static_cast<double>(s.renderNs.load()) / static_cast<double>(s.audioNs.load())
                            : 0.0;
    std::fprintf(stderr, "ember: %u xruns; render load %.1f %% of the time, at most %.1f %% of a period\n",
                 s.xruns.load(), mean, 100.0 * static_cast<double>(s.loadMax.load()));
  }
  host.reset();
  if (const int sig = quitSignal()) throw ToolError(std::string("stopped by SIG") + sigabbrev_np(sig), 128 + sig);
}

}  // namespace ember::tool
