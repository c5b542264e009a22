#!/usr/bin/python3
"""An independent model of filtergraph descriptions.

Generates random descriptions from a fixed seed and prints, for each, what
parsing it must give: the instances with their arguments, the links and
the open inputs and outputs, or ERROR. Both parse variants are modelled:
"parse2" (lists returned, "pxs_flags=" directive) and "parse" (caller
lists: a first single-input filter reads "in", the last unlabelled output
is "out", a chain may not end unlabelled before ';').

Output, every text hex-encoded so that blanks and newlines survive:
  C <variant> <description>
  E <expected line>      (repeated)
  .
"""
import argparse
import random

BLANKS = " \n\t"
# name -> (inputs, outputs); all pads are video.
FILTERS = {"kvt_p11": (1, 1), "kvt_p21": (2, 1), "kvt_p12": (1, 2), "kvt_p01": (0, 1), "kvt_p10": (1, 0),
           "kvt_p22": (2, 2)}


class ParseError(Exception):
    pass


def skip(s, i):
    while i < len(s) and s[i] in BLANKS:
        i += 1
    return i


def get_token(s, i, term):
    i = skip(s, i)
    out, keep = [], 0
    while i < len(s) and s[i] not in term:
        c = s[i]
        i += 1
        if c == "\\" and i < len(s):
            out.append(s[i])
            i += 1
            keep = len(out)
        elif c == "'":
            while i < len(s) and s[i] != "'":
                out.append(s[i])
                i += 1
            if i < len(s):
                i += 1
            keep = len(out)
        else:
            out.append(c)
    while len(out) > keep and out[-1] in BLANKS:
        out.pop()
    return "".join(out), i


class Entry:
    def __init__(self, name=None, f=None, pad=0):
        self.name, self.f, self.pad = name, f, pad


class Model:
    def __init__(self, caller):
        self.caller = caller
        self.filters = []   # [inst, args, nin, nout]
        self.links = set()  # (src, srcpad, dst, dstpad)
        self.used_in, self.used_out = set(), set()
        self.open_in, self.open_out, self.curr = [], [], []
        self.pxs = None

    def link(self, a, ap, b, bp):
        if (a, ap) in self.used_out or (b, bp) in self.used_in:
            raise ParseError("link")
        self.used_out.add((a, ap))
        self.used_in.add((b, bp))
        self.links.add((a, ap, b, bp))

    @staticmethod
    def extract(lst, name):
        for k, e in enumerate(lst):
            if e.name == name:
                return lst.pop(k)
        return None

    def label(self, s, i):
        i += 1
        name, i = get_token(s, i, "]")
        if not name:
            raise ParseError("empty label")
        if i >= len(s) or s[i] != "]":
            raise ParseError("mismatched [")
        return name, i + 1

    def inputs(self, s, i):
        parsed, pad = [], 0
        while i < len(s) and s[i] == "[":
            name, i = self.label(s, i)
            m = self.extract(self.open_out, name)
            parsed.append(m if m else Entry(name, None, pad))
            i = skip(s, i)
            pad += 1
        self.curr = parsed + self.curr
        return i

    def outputs(self, s, i):
        while i < len(s) and s[i] == "[":
            name, i = self.label(s, i)
            if not self.curr:
                raise ParseError("no output pad")
            inp = self.curr.pop(0)
            m = self.extract(self.open_in, name)
            if m:
                self.link(inp.f, inp.pad, m.f, m.pad)
            else:
                inp.name = name
                self.open_out.insert(0, inp)
            i = skip(s, i)
        return i

    def run(self, s):
        i = skip(s, 0)
        if not self.caller and s.startswith("pxs_flags=", i):
            end = s.find(";", i)
            if end < 0:
                raise ParseError("pxs_flags")
            self.pxs = s[i + 4:end]
            i = end + 1
        index = 0
        while True:
            i = skip(s, i)
            i = self.inputs(s, i)
            fname, i = get_token(s, i, "=,;[\n")
            args = None
            if i < len(s) and s[i] == "=":
                args, i = get_token(s, i + 1, "[],;\n")
            if fname not in FILTERS:
                raise ParseError("no such filter")
            nin, nout = FILTERS[fname]
            inst = ("Parsed_%s_%d" % (fname, index))[:29]
            f = len(self.filters)
            self.filters.append([inst, args, nin, nout])
            if self.caller and nin == 1 and not self.curr and index == 0:
                self.inputs("[in]", 0)
            for pad in range(nin):
                p = self.curr.pop(0) if self.curr else Entry()
                if p.f is not None:
                    self.link(p.f, p.pad, f, pad)
                else:
                    p.f, p.pad = f, pad
                    self.open_in.append(p)
            if self.curr:
                raise ParseError("too many inputs")
            self.curr = [Entry(None, f, k) for k in range(nout)]
            i = self.outputs(s, i)
            i = skip(s, i)
            chr = s[i] if i < len(s) else ""
            if chr:
                i += 1
            if chr == ";" and self.curr:
                if self.caller:
                    raise ParseError("unlabelled output")
                self.open_out += self.curr
                self.curr = []
            index += 1
            if chr not in (",", ";"):
                break
        if chr:
            raise ParseError("stray")
        if not self.caller:
            self.open_out += self.curr
        elif self.curr:
            self.outputs("[out]", 0)

    def dump(self):
        lines = ["F %s|%s" % (inst, "(null)" if args is None else args) for inst, args, _, _ in self.filters]
        for a, ap, b, bp in sorted(self.links):
            lines.append("L %s:%d->%s:%d" % (self.filters[a][0], ap, self.filters[b][0], bp))
        for tag, lst in (("I", self.open_in), ("O", self.open_out)):
            for e in lst:
                lines.append("%s %s@%s:%d" % (tag, "(null)" if e.name is None else e.name, self.filters[e.f][0], e.pad))
        if self.pxs is not None:
            lines.append("P " + self.pxs)
        return lines


def expect(desc, caller):
    m = Model(caller)
    try:
        m.run(desc)
    except ParseError:
        return ["ERROR"]
    return m.dump()


def blank(rng):
    return rng.choice(["", "", "", " ", "\n", "\t ", "  "])


def gen_args(rng):
    pieces = ["x", "1:2", "'a,b;[c]'", "\\,", "a\\ ", " sp ", "'q '", "w=3", "\\'", "''", "  ", "\\\n"]
    return "".join(rng.choice(pieces) for _ in range(rng.randint(0, 4)))


def gen_label(rng):
    r = rng.random()
    if r < 0.02:
        return "[]"
    if r < 0.04:
        return "[" + rng.choice("abc")
    return "[" + blank(rng) + rng.choice(["a", "b", "c", "in", "out", "a b"]) + blank(rng) + "]"


def gen_desc(rng, caller):
    """Mostly well-formed: a filter gets as many input labels as the chain
    leaves it pads to fill; now and then a fault is mixed in."""
    parts = []
    if not caller and rng.random() < 0.1:
        parts.append(blank(rng) + "pxs_flags=" + rng.choice(["bicubic", "neighbor+accurate_rnd", "x"]) +
                     (";" if rng.random() < 0.9 else ""))
    chains = rng.randint(1, 3)
    for c in range(chains):
        filters = rng.randint(1, 3)
        pending = 0
        for k in range(filters):
            name = rng.choice(list(FILTERS)) if rng.random() > 0.02 else "nosuch"
            nin, nout = FILTERS.get(name, (1, 1))
            labels_in = max(0, nin - pending)
            if rng.random() < 0.05:
                labels_in += 1
            s = blank(rng) + "".join(gen_label(rng) + blank(rng) for _ in range(labels_in))
            s += name
            if rng.random() < 0.5:
                s += "=" + gen_args(rng)
            last = k + 1 == filters
            labels_out = nout if (last and (caller or rng.random() < 0.5)) else rng.randint(0, nout)
            if rng.random() < 0.03:
                labels_out += 1
            # A newline ends the arguments, so it may not come before an output label.
            s += "".join(blank(rng).replace("\n", " ") + gen_label(rng) for _ in range(labels_out))
            pending = max(0, nout - labels_out)
            s += blank(rng)
            parts.append(s)
            if not last:
                parts.append(",")
        if c + 1 < chains:
            parts.append(";")
    if rng.random() < 0.03:
        parts.append(rng.choice(["#", "]", "=x"]))
    return "".join(parts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=400)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    out = []
    for n in range(a.count):
        caller = n % 2 == 1
        desc = gen_desc(rng, caller)
        out.append("C %s %s" % ("parse" if caller else "parse2", desc.encode().hex()))
        out += ["E " + line.encode().hex() for line in expect(desc, caller)]
        out.append(".")
    print("\n".join(out))


if __name__ == "__main__":
    main()
