import React from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import Field from './Field.jsx';
import Input from './Input.jsx';
import ChatField from '../batch/ChatField.jsx';

afterEach(cleanup);

// The texts that describe a control, in the order of its aria-describedby.
const description = (el) =>
  (el.getAttribute('aria-describedby') || '').split(' ').filter(Boolean).map((id) => document.getElementById(id)?.textContent);

const t = (k) => k;
const CONTROLS = [
  ['a labelled input', { htmlFor: 'f1' }, () => <Input id="f1" />],
  ['an input inside its label', {}, () => <Input />],
  ['the chat field', { htmlFor: 'f2' }, () => <ChatField id="f2" value="" onChange={() => {}} t={t} />],
];

describe('a field ties its hint and its error to its control', () => {
  it.each(CONTROLS)('%s, refused: invalid, described by the error, then the hint', (_, props, control) => {
    render(<Field label="Chat" hint="A link or a name" error="Enter a chat" {...props}>{control()}</Field>);
    const input = screen.getByRole('textbox');
    expect(input.getAttribute('aria-invalid')).toBe('true');
    expect(description(input)).toEqual(['Enter a chat', 'A link or a name']);
  });

  it.each(CONTROLS)('%s, accepted: not invalid, described by the hint', (_, props, control) => {
    render(<Field label="Chat" hint="A link or a name" {...props}>{control()}</Field>);
    const input = screen.getByRole('textbox');
    expect(input.hasAttribute('aria-invalid')).toBe(false);
    expect(description(input)).toEqual(['A link or a name']);
    expect(screen.queryByTestId('field-error')).toBeNull();
  });
});
