// A view's reports, asked for again every few seconds while it is shown.
// A round whose answer has not come yet is not asked for a second time: a
// busy scheduler would otherwise get the same question piled up.

export class Poll {
  // False once the view is gone: a late answer is then dropped.
  live = true;
  private pending = false;
  private readonly timer: ReturnType<typeof setInterval>;

  constructor(ms: number, private readonly load: (p: Poll) => unknown, now: boolean) {
    this.timer = setInterval(() => this.round(), ms);
    if (now) this.round();
  }

  private round() {
    if (this.pending || !this.live) return;
    const result = this.load(this);
    if (result instanceof Promise) {
      this.pending = true;
      result.catch(() => {}).finally(() => (this.pending = false));
    }
  }

  stop() {
    this.live = false;
    clearInterval(this.timer);
  }
}

// Runs `load` at once (unless `now` is false) and then every `ms` until
// stopped.
export function poll(ms: number, load: (p: Poll) => unknown, now = true): Poll {
  return new Poll(ms, load, now);
}
