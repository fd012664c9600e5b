/** Longest username setup accepts and longest display name settings accepts. */
export const NAME_LIMIT = 50;
export const MIN_PASSWORD_LENGTH = 8;
export const APP_VERSION = "0.4.4";

// Lengths are String.length, i.e. UTF-16 code units, the same unit the
// browser's maxlength counts; an emoji outside the BMP counts as two.
