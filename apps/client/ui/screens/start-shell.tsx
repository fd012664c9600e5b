import { Waypoints } from "lucide-react";
import type { ReactNode } from "react";

/** The frame shared by the start screens: backdrop, wordmark, subtitle and a card. */
export function StartShell({
  subtitle,
  children,
  footer,
}: {
  subtitle: ReactNode;
  children: ReactNode;
  footer?: ReactNode;
}) {
  return (
    <main className="relative flex min-h-screen items-center justify-center overflow-hidden px-4 py-10">
      <div
        aria-hidden
        className="pointer-events-none absolute inset-0 bg-[radial-gradient(60rem_36rem_at_50%_-10%,var(--color-background-accent),transparent_70%)]"
      />
      <div
        aria-hidden
        className="pointer-events-none absolute inset-0 opacity-[0.35] [background-image:radial-gradient(var(--color-border)_1px,transparent_1px)] [background-size:22px_22px] [mask-image:radial-gradient(ellipse_at_center,black_30%,transparent_75%)]"
      />
      <div className="relative w-full max-w-[26rem]">
        <header className="mb-7 flex flex-col items-center text-center">
          <div className="mb-4 flex size-12 items-center justify-center rounded-2xl bg-gradient-to-br from-primary to-[oklch(0.6_0.16_220)] text-primary-foreground shadow-lg shadow-primary/25">
            <Waypoints aria-hidden className="size-6" strokeWidth={2.2} />
          </div>
          <h1 className="text-3xl font-semibold tracking-tight">tarnwick</h1>
          <p className="mt-2 max-w-[22rem] text-sm leading-relaxed text-muted-foreground">{subtitle}</p>
        </header>
        {children}
        {footer ? <div className="mt-6 text-center text-xs leading-relaxed text-muted-foreground">{footer}</div> : null}
      </div>
    </main>
  );
}
