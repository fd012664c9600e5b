/**
 * `list[i]` (from the end for a negative `i`) for a test that expects the
 * element to be there: a missing one fails the test with a clear message
 * instead of an undefined that fails later, somewhere else.
 */
export function at<T>(list: ArrayLike<T>, i: number): T {
  const item = list[i < 0 ? list.length + i : i];
  if (item === undefined) throw new Error(`expected an element at ${i} in a list of ${list.length}`);
  return item;
}
