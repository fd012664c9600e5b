import { TriangleAlert } from "lucide-react";
import { Component, type ErrorInfo, type ReactNode } from "react";
import type { Logger } from "../../engine/core/logger";
import { Button } from "../ui/button";
import { Card } from "../ui/card";

interface Props {
  logger: Logger;
  children: ReactNode;
}

interface State {
  error: Error | null;
}

function asError(value: unknown): Error {
  return value instanceof Error ? value : new Error(String(value));
}

/** Catches a rendering failure below it and offers to render the children again. */
export class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: asError(error) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    this.props.logger.error("uncaught error:", asError(error).message, info.componentStack);
  }

  private readonly retry = () => this.setState({ error: null });

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <main className="flex min-h-screen items-center justify-center p-6">
        <Card role="alert" className="w-full max-w-lg p-6">
          <div className="mb-3 flex items-center gap-2 text-danger">
            <TriangleAlert aria-hidden className="size-5" />
            <h1 className="text-lg font-semibold text-foreground">Something went wrong</h1>
          </div>
          <pre className="max-h-64 overflow-auto rounded-lg bg-muted p-3 font-mono text-xs break-words whitespace-pre-wrap text-muted-foreground">
            {error.message}
          </pre>
          <div className="mt-4 flex justify-end">
            <Button onClick={this.retry} autoFocus>
              try again
            </Button>
          </div>
        </Card>
      </main>
    );
  }
}
