const rules = new Intl.PluralRules("en");

/**
 * A count with its word in the form the count takes: "1 member", "3
 * members". Every count the screens show goes through here, so the
 * translations can take it over in one place; `other` is for words whose
 * plural is not the singular and an "s".
 */
export function plural(count: number, one: string, other = `${one}s`): string {
  return `${count} ${rules.select(count) === "one" ? one : other}`;
}
