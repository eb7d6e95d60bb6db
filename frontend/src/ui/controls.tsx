import s from "./ui.module.css";
import { cn } from "./cn";

export function Toggle({
  checked,
  onChange,
  disabled,
  label,
}: {
  checked: boolean;
  onChange: (v: boolean) => void;
  disabled?: boolean;
  label?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      className={cn(s.toggle, checked && s.toggleOn)}
      onClick={() => !disabled && onChange(!checked)}
    >
      <span className={s.knob} />
    </button>
  );
}

export function fillPercent(value: number, min: number, max: number): number {
  if (max <= min) return 0;
  return Math.min(100, Math.max(0, ((value - min) / (max - min)) * 100));
}

export function Slider({
  value,
  min = 0,
  max = 100,
  step = 1,
  marks = [],
  format,
  onChange,
  label,
}: {
  value: number;
  min?: number;
  max?: number;
  step?: number;
  marks?: number[];
  format?: (v: number) => string;
  onChange: (v: number) => void;
  label?: string;
}) {
  return (
    <div className={s.slider}>
      <div className={s.sliderTrack}>
        <div className={s.sliderFill} style={{ width: `${fillPercent(value, min, max)}%` }} />
        {marks
          .filter((m) => m >= min && m <= max)
          .map((m) => (
            <span key={m} className={s.sliderMark} data-mark={m} style={{ left: `${fillPercent(m, min, max)}%` }} />
          ))}
        <input
          className={s.sliderInput}
          type="range"
          aria-label={label}
          // The value as it is written beside the slider, unit included ("6 Go").
          aria-valuetext={format ? format(value) : undefined}
          min={min}
          max={max}
          step={step}
          value={value}
          onChange={(e) => onChange(Number(e.target.value))}
        />
      </div>
      <span className={s.sliderValue}>{format ? format(value) : value}</span>
    </div>
  );
}

export function ProgressBar({
  value,
  color,
  label,
  valueText,
}: {
  value: number;
  color?: string;
  label: string;
  valueText?: string;
}) {
  const pct = Math.min(100, Math.max(0, Number.isFinite(value) ? value : 0));
  return (
    <div
      className={s.progress}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(pct)}
      aria-valuetext={valueText}
    >
      <div className={s.progressFill} style={{ width: `${pct}%`, background: color ?? "var(--brand)" }} />
    </div>
  );
}
