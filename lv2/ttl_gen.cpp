// Writes the plugin's description (ember.ttl): its ports, features and one parameter for every
// field of the edited patch and of the global block, from the same table the plugin uses.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "lv2/params.h"
#include "lv2/uris.h"

namespace {

// Returns s as a double-quoted Turtle string, so say "hi" becomes "say \"hi\"". Only quotes and
// backslashes are escaped; a line break would pass through as it is, and this short string form
// does not allow one, so the text must be a single line.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // The backslash needs escaping too: a text ending in one would otherwise escape the closing
    // quote.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One field of the patch or the global block as a parameter.
std::string fieldTurtle(const ember::lv2::Param& p) {
  std::ostringstream o;
  o << "\n<" << p.uri << ">\n\ta lv2:Parameter ;\n\trdfs:label " << quoted(p.label) << " ;\n";
  // For byte 5 with path x, a centred patch field gives "Patch byte 5, x in a song source; 64 is
  // none", and an uncentred global one "Byte 5 of the global block, x in a song source".
  o << "\trdfs:comment "
    << quoted(std::string(p.global ? "Byte " : "Patch byte ") + std::to_string(p.byte) +
              (p.global ? " of the global block" : "") + ", " + p.path + " in a song source" +
              (p.centred ? "; 64 is none" : ""))
    << " ;\n";
  // No separator follows the maximum: each scale point brings its own leading semicolon, and the
  // final full stop closes the statement with or without them.
  o << "\trdfs:range atom:Int ;\n\tlv2:default " << p.defaultValue << " ;\n\tlv2:minimum " << p.min
    << " ;\n\tlv2:maximum " << p.max;
  if (!p.valueNames.empty()) {
    // Named values; hosts offer them as choices.
    for (size_t v = 0; v < p.valueNames.size(); ++v) {
      // The value is the name's index, whatever p.min is, so the names have to be listed from
      // value 0 upwards without gaps.
      o << " ;\n\tlv2:scalePoint [ rdfs:label " << quoted(p.valueNames[v]) << " ; rdf:value " << v << " ]";
    }
  }
  o << " .\n";
  return o.str();
}

std::string pluginTurtle();

std::string description() {
  using ember::lv2::Param;
  std::ostringstream o;
  // The raw string is broken off around each URI macro, because a macro name inside it would stay
  // plain text. These prefixes also serve fieldTurtle and pluginTurtle, whose output is not valid
  // Turtle without them, so they come first.
  o << R"(@prefix atom:  <http://lv2plug.in/ns/ext/atom#> .
@prefix doap:  <http://usefulinc.com/ns/doap#> .
@prefix log:   <http://lv2plug.in/ns/ext/log#> .
@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .
@prefix midi:  <http://lv2plug.in/ns/ext/midi#> .
@prefix patch: <http://lv2plug.in/ns/ext/patch#> .
@prefix pg:    <http://lv2plug.in/ns/ext/port-groups#> .
@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .
@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .
@prefix rsz:   <http://lv2plug.in/ns/ext/resize-port#> .
@prefix state: <http://lv2plug.in/ns/ext/state#> .
@prefix urid:  <http://lv2plug.in/ns/ext/urid#> .
@prefix work:  <http://lv2plug.in/ns/ext/worker#> .
@prefix xsd:   <http://www.w3.org/2001/XMLSchema#> .

<)" EMBER_LV2_BANK R"(>
	a lv2:Parameter ;
	rdfs:label "Bank file" ;
	rdfs:comment "A song image or song source whose patches, globals and speech texts become the bank" ;
	rdfs:range atom:Path .

<)" EMBER_LV2_WRITE_SOURCE R"(>
	a lv2:Parameter ;
	rdfs:label "Write bank as song source" ;
	rdfs:comment "Writes the bank as it stands to this file, for ember import-midi --patches" ;
	rdfs:range atom:Path .

<)" EMBER_LV2_EDIT_PROGRAM R"(>
	a lv2:Parameter ;
	rdfs:label "Edit program" ;
	rdfs:comment "The program whose patch fields the patch parameters show and edit" ;
	rdfs:range atom:Int ;
	lv2:default 0 ;
	lv2:minimum 0 ;
	lv2:maximum 127 .
)";
  for (const Param& p : ember::lv2::params()) o << fieldTurtle(p);
  o << pluginTurtle();
  return o.str();
}

// The plugin: features, the writable and readable parameters, the ports.
std::string pluginTurtle() {
  using ember::lv2::Param;
  std::ostringstream o;
  o << "\n<" EMBER_LV2_URI ">\n"
    << R"(	a lv2:Plugin , lv2:InstrumentPlugin ;
	doap:name "ember" ;
	rdfs:comment "The ember synthesizer: 64 voices on 16 MIDI channels, channel strips, master bus and speech, with a bank of patches from a song" ;
	lv2:requiredFeature urid:map , work:schedule ;
	lv2:optionalFeature lv2:hardRTCapable , log:log ;
	lv2:extensionData state:interface , work:interface ;
	patch:writable <)" EMBER_LV2_BANK "> , <" EMBER_LV2_WRITE_SOURCE "> , <" EMBER_LV2_EDIT_PROGRAM ">";
  // Each entry brings its own leading comma, which continues the fixed list above and leaves it
  // well formed even if the table is empty.
  for (const Param& p : ember::lv2::params()) o << " ,\n\t\t<" << p.uri << ">";
  // The write-source parameter is listed as writable only: setting it asks for a file to be
  // written.
  o << " ;\n\tpatch:readable <" EMBER_LV2_BANK "> , <" EMBER_LV2_EDIT_PROGRAM ">";
  for (const Param& p : ember::lv2::params()) o << " ,\n\t\t<" << p.uri << ">";
  // The port indices are literals here and must agree with enum Port in lv2/uris.h.
  o << R"( ;
	lv2:port [
		a lv2:InputPort , atom:AtomPort ;
		atom:bufferType atom:Sequence ;
		atom:supports midi:MidiEvent , patch:Message ;
		lv2:designation lv2:control ;
		lv2:index 0 ;
		lv2:symbol "control" ;
		lv2:name "Control"
	] , [
		a lv2:OutputPort , atom:AtomPort ;
		atom:bufferType atom:Sequence ;
		atom:supports patch:Message ;
		lv2:designation lv2:control ;
		rsz:minimumSize 16384 ;
		lv2:index 1 ;
		lv2:symbol "notify" ;
		lv2:name "Notify"
	] , [
		a lv2:OutputPort , lv2:AudioPort ;
		lv2:index 2 ;
		lv2:symbol "out_l" ;
		lv2:name "Left" ;
		lv2:designation pg:left
	] , [
		a lv2:OutputPort , lv2:AudioPort ;
		lv2:index 3 ;
		lv2:symbol "out_r" ;
		lv2:name "Right" ;
		lv2:designation pg:right
	] .
)";
  return o.str();
}

}  // namespace

// Exits with 2 on wrong usage, 1 if the file could not be written and 0 on success.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.ttl\n", argv[0]);
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << description();
  // Closing flushes what is still buffered, so a full disk may show only here. The stream keeps
  // earlier failures, so the one test below covers opening, writing and closing.
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
