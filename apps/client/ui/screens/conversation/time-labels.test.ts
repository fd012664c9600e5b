import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { dayLabel, fullTimeLabel, isoTime, separatorIndexes, timeLabel } from "./time-labels";

// Local days depend on the zone: each case fixes one.
const savedTz = process.env.TZ;
afterAll(() => {
  process.env.TZ = savedTz;
});

function inZone(tz: string) {
  beforeAll(() => {
    process.env.TZ = tz;
  });
}

describe("in Europe/Berlin", () => {
  inZone("Europe/Berlin");
  // Wednesday 2025-03-12, 09:00 local.
  const now = Date.parse("2025-03-12T09:00:00+01:00");

  it.each([
    ["2025-03-12T00:00:00+01:00", "Today"],
    ["2025-03-11T23:59:00+01:00", "Yesterday"],
    ["2025-03-11T00:01:00+01:00", "Yesterday"],
    ["2025-03-10T23:59:00+01:00", "Monday"],
    ["2025-03-06T12:00:00+01:00", "Thursday"],
    ["2025-03-05T12:00:00+01:00", "March 5"],
    ["2025-03-14T12:00:00+01:00", "Friday"],
    ["2024-12-31T23:00:00+01:00", "December 31, 2024"],
  ])("a message of %s reads %j", (iso, label) => {
    expect(dayLabel(Date.parse(iso), now, "en-US")).toBe(label);
  });

  it("late last evening is Yesterday the next morning, whatever the hours between", () => {
    const evening = Date.parse("2025-03-11T23:50:00+01:00");
    expect(dayLabel(evening, Date.parse("2025-03-12T00:05:00+01:00"), "en-US")).toBe("Yesterday");
    expect(dayLabel(evening, Date.parse("2025-03-12T23:55:00+01:00"), "en-US")).toBe("Yesterday");
  });

  it("a daylight-saving change does not shift the count (23-hour day)", () => {
    const now2 = Date.parse("2025-03-31T08:00:00+02:00");
    expect(dayLabel(Date.parse("2025-03-30T01:00:00+01:00"), now2, "en-US")).toBe("Yesterday");
  });

  it("separators go before the first message and at each change of local day", () => {
    const times = [
      "2025-03-10T22:00:00+01:00",
      "2025-03-10T23:59:00+01:00",
      "2025-03-11T00:00:00+01:00",
      "2025-03-11T08:00:00+01:00",
    ];
    expect([...separatorIndexes(times.map(Date.parse))]).toEqual([0, 2]);
  });

  it("times are two-digit local hours and minutes", () => {
    expect(timeLabel(Date.parse("2025-03-12T07:05:00+01:00"), "en-GB")).toBe("07:05");
  });
});

describe("the same instants in America/New_York", () => {
  inZone("America/New_York");
  const now = Date.parse("2025-03-12T09:00:00+01:00"); // 04:00 in New York

  it("are counted in New York's days", () => {
    // 23:59 in Berlin on the 11th is 18:59 on the 11th in New York.
    expect(dayLabel(Date.parse("2025-03-11T23:59:00+01:00"), now, "en-US")).toBe("Yesterday");
    // 00:30 Berlin on the 12th is 19:30 on the 11th in New York.
    expect(dayLabel(Date.parse("2025-03-12T00:30:00+01:00"), now, "en-US")).toBe("Yesterday");
    expect(dayLabel(Date.parse("2025-03-12T06:00:00+01:00"), now, "en-US")).toBe("Today");
    expect(
      separatorIndexes([Date.parse("2025-03-11T23:59:00+01:00"), Date.parse("2025-03-12T00:30:00+01:00")]).size,
    ).toBe(1);
  });
});

describe("times a peer set out of range", () => {
  // Stored before times were checked, or merged from another device: formatting never throws.
  it.each([9e15, -9e15, Number.MAX_SAFE_INTEGER, Number.NaN, Number.POSITIVE_INFINITY])("%s", (time) => {
    const now = Date.parse("2025-03-12T09:00:00Z");
    expect(() => [
      timeLabel(time, "en-US"),
      dayLabel(time, now, "en-US"),
      isoTime(time),
      fullTimeLabel(time),
    ]).not.toThrow();
    expect(() => separatorIndexes([time, 0, time])).not.toThrow();
  });
});
