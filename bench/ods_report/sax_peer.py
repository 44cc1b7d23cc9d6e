#!/usr/bin/env python3
"""The peer of ods_report_bench: the report's elements, attributes and texts
emitted with xml.sax.saxutils.XMLGenerator (UTF-8, no XML declaration, the
same default styles), from the detections the benchmark wrote as TSV.

  sax_peer.py ITEMS.tsv OUT.htm

Prints "seconds bytes peak-kB" of the emission (reading the TSV is not
timed)."""
import resource
import sys
import time
from xml.sax.saxutils import XMLGenerator
from xml.sax.xmlreader import AttributesImpl

STYLES = {
    "body": "font-family:arial,helvetica,sans-serif;font-size:1em;color:black;background:white;",
    "h1": "font-size:2em;color:black;margin:0.4em 0em;padding:0em;",
    "h2": "font-size:1.5em;color:#5a6ed2;margin:0.4em 0em;padding:0em;",
    "table": "background:gray;",
    "td": "background:white;padding: 2px 7px;vertical-align:top;",
    "th": "background:gainsboro;padding: 2px 7px;vertical-align:top;text-align:left;font-weight:bold;",
}
LINK = "https://www.velmoran.example/threats/"


def main():
    rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1], encoding="utf-8")]
    start = time.perf_counter()
    out = open(sys.argv[2], "w", encoding="utf-8")
    g = XMLGenerator(out, encoding="utf-8", short_empty_elements=True)
    out.write('<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" '
              '"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">\n')
    for c in ("ack=0", "time=0", "product=1.3.6.1.4.1.6047.20", "severity=5", "user=HOST", "version=2",
              "encoding=utf-8"):
        out.write("<!--%s-->\n" % c)

    def start_el(name, attrs=None):
        a = dict(attrs or {})
        if name in STYLES:
            a["style"] = STYLES[name]
        g.startElement(name, AttributesImpl(a))

    def cell(name, text, attrs=None):
        start_el(name, attrs)
        g.characters(text)
        g.endElement(name)

    start_el("html")
    start_el("head")
    g.startElement("meta", AttributesImpl({"http-equiv": "Content-Type", "content": "text/html; charset=utf-8"}))
    g.endElement("meta")
    cell("title", "Velmoran, Mail Server Protection 9.00 - On-Demand Scan Report")
    g.endElement("head")
    start_el("body")
    cell("h1", "On-Demand Scan Report")
    cell("h2", "Detected Items")
    start_el("table", {"cellspacing": "1"})
    start_el("tr")
    for h in ("Item", "Reason", "Action", "Quarantine ID"):
        cell("th", h)
    g.endElement("tr")
    for item, threat, href, action, qid in rows:
        start_el("tr")
        cell("td", item)
        start_el("td")
        cell("a", threat, {"href": LINK + href, "target": "_blank"})
        g.endElement("td")
        cell("td", action)
        cell("td", qid)
        g.endElement("tr")
    g.endElement("table")
    g.endElement("body")
    g.endElement("html")
    g.endDocument()
    out.close()
    seconds = time.perf_counter() - start
    import os
    print("%.6f %d %d" % (seconds, os.path.getsize(sys.argv[2]), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))


main()
