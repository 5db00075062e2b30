"""The monthly cost the installer and the setup window quote is the one the
README's itemised table adds up to: the items with a fixed monthly price
(those charged by use, or bounded by "under" or "up to", are left out),
rounded to whole dollars.

    cost_figure_test.py SOURCE-DIR
"""
import pathlib
import re
import sys
import unittest

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
QUOTED_IN = ["src/install/sequence.cpp", "menubar/setup_form.cpp"]


def fixed_monthly_total(readme):
    lines = readme.splitlines()
    start = lines.index("| item | price | a month |")
    total, items = 0.0, 0
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip("|").split("|")]
        m = re.fullmatch(r"USD (\d+\.\d\d)(?: \(.*\))?", cells[-1])
        if m:
            total += float(m.group(1))
            items += 1
    return total, items


class CostFigure(unittest.TestCase):
    def test_the_quoted_figure_is_the_tables_total(self):
        readme = (ROOT / "README.md").read_text()
        total, items = fixed_monthly_total(readme)
        self.assertGreaterEqual(items, 5, "the README's cost table was not found whole")
        figure = round(total)
        self.assertIn(f"that is about USD {figure} ", readme, f"the README's own summary is not USD {figure}")
        for rel in QUOTED_IN:
            text = (ROOT / rel).read_text()
            quoted = set(re.findall(r"USD (\d+)/month", text))
            self.assertEqual(quoted, {str(figure)}, f"{rel} quotes USD {sorted(quoted)}/month; the table adds up to {total:.2f}")

    def test_a_changed_price_changes_the_total(self):
        table = ("| item | price | a month |\n|---|---|---|\n| a | x | USD 10.40 |\n| b | x | USD 1.00 (two) |\n"
                 "| c | x | under USD 0.50 |\n| d | x | by use |\n\nafter\n")
        self.assertEqual(fixed_monthly_total(table), (11.4, 2))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
