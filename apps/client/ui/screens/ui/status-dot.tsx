import { cn } from "./cn";

export type DotTone = "success" | "warning" | "danger" | "neutral";

const TONES: Record<DotTone, string> = {
  success: "bg-success shadow-[0_0_0_3px] shadow-success/20",
  warning: "bg-warning shadow-[0_0_0_3px] shadow-warning/20",
  danger: "bg-danger shadow-[0_0_0_3px] shadow-danger/20",
  neutral: "bg-muted-foreground/60",
};

/** A small coloured status dot; decorative, the text beside it carries the meaning. */
export function StatusDot({ tone, pulse, className }: { tone: DotTone; pulse?: boolean; className?: string }) {
  return (
    <span
      aria-hidden
      data-tone={tone}
      className={cn(
        "inline-block size-2 shrink-0 rounded-full",
        TONES[tone],
        pulse && "motion-safe:animate-pulse",
        className,
      )}
    />
  );
}
