// The settings export's document text: the 333-element all-settings
// document built from the same values by the export's writer
// (WriteXmlElement) and by libxml2's xmlTextWriter (indent of two blanks),
// in paired rounds of --docs documents each (the order alternates), printed
// as documents per second per round, their medians and the ratio (target
// at least 2). libxml2 escapes "&", "<" and ">" in text and leaves
// apostrophes and quotes as they are; the values are XML-legal, so both
// documents hold the same texts, which is checked by parsing both.
//
// Then the time of one rebuild of the three documents through a real agent
// (one policy request per element, about 700), on a fixed policy.
//
//   settings_xml_bench [--rounds R] [--docs N]
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_report.h"
#include "platform/registry/registry.h"
#include "service/settings_xml/settings_xml.h"
#include "service/settings_xml/xml_writer.h"
#include "standins/agent/policy_text.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"

namespace {

using namespace velmoran::settings_xml;
using Clock = std::chrono::steady_clock;

// One element's value: an integer, a text, or table rows of cell texts.
struct Value {
  const ExportedSetting* setting;
  std::string text;
  std::vector<std::vector<std::string>> rows;
};

// The same values for both writers and the agent: texts a little longer
// than their names and holding markup, tables of three rows.
std::vector<Value> MakeValues(std::string& policyText) {
  std::vector<Value> values;
  int n = 0;
  for (const ExportedSetting& s : ExportedSettings(SettingsDocument::All)) {
    Value v{&s, {}, {}};
    ++n;
    switch (s.kind) {
      case SettingKind::Int:
        v.text = std::to_string(n % 3 ? n * 37 : -n);
        policyText += s.oid + " = " + v.text + "\n";
        break;
      case SettingKind::Text:
        v.text = s.name + ": a <b>&amp; 'c' \"d\" " + std::string(static_cast<size_t>(n % 40), 'x');
        policyText += s.oid + " = " + nvpolicy::QuoteText(v.text) + "\n";
        break;
      case SettingKind::Secret: break;
      case SettingKind::Table:
        policyText += s.oid + " = table\n";
        for (int r = 0; r < 3; ++r) {
          std::vector<std::string> cells;
          std::string line = "|";
          for (size_t c = 0; c < s.columns.size(); ++c) {
            cells.push_back(c == 0 ? std::to_string(r) : "row " + std::to_string(r) + " <" + std::to_string(c) + ">");
            line += (c ? ", " : " ") + (c == 0 ? cells.back() : nvpolicy::QuoteText(cells.back()));
          }
          v.rows.push_back(std::move(cells));
          policyText += line + "\n";
        }
        break;
    }
    values.push_back(std::move(v));
  }
  return values;
}

std::string OursDocument(const std::vector<Value>& values) {
  std::string doc;
  doc.reserve(32768);
  doc += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Settings>\n";
  for (const Value& v : values) {
    const ExportedSetting& s = *v.setting;
    if (s.kind != SettingKind::Table) {
      WriteXmlElement(doc, s.name, v.text, 1);
      continue;
    }
    doc += "  <" + s.name + ">\n";
    for (const auto& row : v.rows) {
      doc += "    <x" + s.name + ">\n";
      for (size_t c = 0; c < row.size(); ++c) WriteXmlElement(doc, s.columns[c].name, row[c], 3);
      doc += "    </x" + s.name + ">\n";
    }
    doc += "  </" + s.name + ">\n";
  }
  doc += "</Settings>\n";
  return doc;
}

const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }
const xmlChar* X(std::string_view s) { return reinterpret_cast<const xmlChar*>(s.data()); }

std::string LibxmlDocument(const std::vector<Value>& values) {
  xmlBufferPtr buffer = xmlBufferCreateSize(32768);
  xmlTextWriterPtr w = xmlNewTextWriterMemory(buffer, 0);
  xmlTextWriterSetIndent(w, 1);
  xmlTextWriterSetIndentString(w, X(std::string_view("  ")));
  xmlTextWriterStartDocument(w, "1.0", "utf-8", nullptr);
  xmlTextWriterStartElement(w, X(std::string_view("Settings")));
  for (const Value& v : values) {
    const ExportedSetting& s = *v.setting;
    if (s.kind != SettingKind::Table) {
      xmlTextWriterWriteElement(w, X(s.name), X(v.text));
      continue;
    }
    xmlTextWriterStartElement(w, X(s.name));
    for (const auto& row : v.rows) {
      xmlTextWriterStartElement(w, X("x" + s.name));
      for (size_t c = 0; c < row.size(); ++c) xmlTextWriterWriteElement(w, X(s.columnNames[c]), X(row[c]));
      xmlTextWriterEndElement(w);
    }
    xmlTextWriterEndElement(w);
  }
  xmlTextWriterEndElement(w);
  xmlTextWriterEndDocument(w);
  xmlFreeTextWriter(w);
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                  static_cast<size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return out;
}

// Element names and texts of the whole tree in document order.
void Collect(xmlNodePtr node, std::string& out) {
  for (xmlNodePtr c = node->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    out += reinterpret_cast<const char*>(c->name);
    out += '=';
    if (!xmlFirstElementChild(c)) {
      xmlChar* text = xmlNodeGetContent(c);
      out += text ? reinterpret_cast<const char*>(text) : "";
      xmlFree(text);
    }
    out += '\n';
    Collect(c, out);
  }
}

std::string Content(const std::string& doc) {
  xmlDocPtr parsed = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr, XML_PARSE_NONET);
  if (!parsed) return "<error>";
  std::string out;
  Collect(reinterpret_cast<xmlNodePtr>(parsed), out);
  xmlFreeDoc(parsed);
  return out;
}

template <class F>
double DocsPerSecond(int docs, F build) {
  size_t sink = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < docs; ++i) sink += build().size();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (sink == 0) std::abort();
  return docs / s;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, docs = 2000;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--docs") && i + 1 < argc) {
      docs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--rounds R] [--docs N]\n", argv[0]);
      return 2;
    }
  }
  std::printf("settings_xml_bench: %d rounds of %d documents, load %s\n", rounds, docs,
              velmoran::bench::LoadAverage().c_str());
  std::string policyText;
  const std::vector<Value> values = MakeValues(policyText);
  const std::string ours = OursDocument(values), theirs = LibxmlDocument(values);
  const bool same = Content(ours) == Content(theirs) && Content(ours) != "<error>";
  std::printf("elements %zu, bytes: ours %zu, libxml2 %zu, same content: %s\n", values.size(), ours.size(),
              theirs.size(), same ? "yes" : "NO");
  std::vector<double> oursRates, libxmlRates;
  for (int r = 0; r < rounds; ++r) {
    double a = 0, b = 0;
    if (r % 2 == 0) {
      a = DocsPerSecond(docs, [&] { return OursDocument(values); });
      b = DocsPerSecond(docs, [&] { return LibxmlDocument(values); });
    } else {
      b = DocsPerSecond(docs, [&] { return LibxmlDocument(values); });
      a = DocsPerSecond(docs, [&] { return OursDocument(values); });
    }
    oursRates.push_back(a);
    libxmlRates.push_back(b);
    std::printf("round %d: ours %.0f docs/s, libxml2 %.0f docs/s\n", r + 1, a, b);
  }
  const double a = velmoran::bench::Median(oursRates), b = velmoran::bench::Median(libxmlRates);
  std::printf("median: ours %.0f docs/s, libxml2 %.0f docs/s, ratio %.2f (target >= 2)\n", a, b, a / b);

  // One rebuild through a real agent.
  velmoran::test::TempRoot root;
  plat::reg::ResetForTests();
  velmoran::test::AgentService agent;
  if (!agent.Install() || !agent.Start()) {
    std::fprintf(stderr, "cannot start the agent\n");
    return 1;
  }
  velmoran::test::Session session;
  if (!session.session() || !velmoran::test::Import(root.path().string(), policyText)) {
    std::fprintf(stderr, "cannot load the policy\n");
    return 1;
  }
  const size_t requests = ExportedSettings(SettingsDocument::All).size() +
                          ExportedSettings(SettingsDocument::Storage).size() +
                          ExportedSettings(SettingsDocument::Transport).size() - 3;  // credentials not read
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    saveAllSettings2Xml(session.session());
    saveStorageSettings2Xml(session.session());
    saveTransportSettings2Xml(session.session());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const auto all = CachedSettingsXml(SettingsDocument::All);
  std::printf(
      "rebuild of the three documents through the agent (%zu policy requests): median %.1f ms over %d, "
      "all-settings document %s ours in memory; load %s\n",
      requests, velmoran::bench::Median(ms), rounds, all && *all == ours ? "equal to" : "DIFFERS from",
      velmoran::bench::LoadAverage().c_str());
  return 0;
}
