import React from 'react';
import PlaceholderScreen from '../components/PlaceholderScreen.jsx';

// The Account screen (placeholder until the screen itself lands).
export default function Account() {
  return <PlaceholderScreen ns="account" />;
}
