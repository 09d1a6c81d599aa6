import React, { cloneElement, isValidElement, useId } from 'react';
import clsx from 'clsx';
import InfoTooltip from '../InfoTooltip.jsx';
import { DANGER_TEXT } from './looks.js';
import { Hint } from './Text.jsx';

// A control with its title above and an optional hint below.
//   Without `htmlFor` the field is one <label> around the control. With `htmlFor` (the control's id)
//   the title is a <label> for it; with `group` (controls that a label must not wrap, e.g. a row of
//   buttons) the title is plain text.
//   `required` adds a red star and `tip` an information button to the title; `muted` greys the
//   title; `dense` sets the wrapping label's line to the small text size (the settings' fields).
//   `error` (a text) says why the form refused the field's value: it stands under the control,
//   which is marked invalid. Error and hint describe the control (aria-describedby) when the field
//   holds one control.
export default function Field({ label, hint, error, htmlFor, group = false, required = false, tip, tipLabel, muted = false, dense = false, children }) {
  const id = useId();
  const hintId = hint ? `${id}-hint` : undefined;
  const errorId = error ? `${id}-error` : undefined;
  const marked = required || tip;
  const title = (
    <>
      {label}
      {required && <span className="text-red-500">*</span>}
      {tip && <InfoTooltip text={tip} label={tipLabel} />}
    </>
  );
  const titleClass = clsx(
    'font-medium',
    !dense && 'text-sm',
    marked && 'flex items-center gap-1',
    muted && 'text-gray-700 dark:text-dark-200',
  );
  const control =
    !group && isValidElement(children)
      ? cloneElement(children, {
          'aria-describedby': clsx(errorId, hintId, children.props['aria-describedby']) || undefined,
          'aria-invalid': error ? true : children.props['aria-invalid'],
        })
      : children;
  const errorLine = error && (
    <span id={errorId} className={clsx('block text-xs', DANGER_TEXT)} data-testid="field-error">
      {error}
    </span>
  );
  if (htmlFor || group) {
    const Title = group ? 'span' : 'label';
    return (
      <div className="space-y-1">
        <Title htmlFor={group ? undefined : htmlFor} className={titleClass}>
          {title}
        </Title>
        {control}
        {errorLine}
        {hint && <Hint id={hintId}>{hint}</Hint>}
      </div>
    );
  }
  return (
    <label className={clsx('block space-y-1', dense && 'text-sm')}>
      <span className={titleClass}>{title}</span>
      {control}
      {errorLine}
      {hint && <Hint as="span" id={hintId} className="block">{hint}</Hint>}
    </label>
  );
}
