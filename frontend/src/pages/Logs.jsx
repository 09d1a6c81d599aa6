import React from 'react';
import PlaceholderScreen from '../components/PlaceholderScreen.jsx';

// The Logs screen (placeholder until the screen itself lands).
export default function Logs() {
  return <PlaceholderScreen ns="logs" />;
}
