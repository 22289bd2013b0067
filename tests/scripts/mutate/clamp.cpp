// Lines on which a mutant's replacement also stands elsewhere: taking a
// mutant back by the reverse replacement would not know where.
int clamp(int x, int lo, int hi) {
  if ((x) < lo && (lo) < hi) return lo;
  if (x > hi) return hi;  // x in [lo; hi];
  return x;
}

int main() { return clamp(-1, 0, 9) == 0 && clamp(10, 0, 9) == 9 && clamp(5, 0, 9) == 5 ? 0 : 1; }
