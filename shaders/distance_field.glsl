// The multi-channel distance-field text colour, shared by 104 and 114.

float median(float r, float g, float b) {
    return max(min(r, g), min(max(r, g), b));
}

vec4 distanceFieldText(vec3 fragColor, vec2 fragTexCoord, vec4 key) {
    vec3 color = fragColor.b > 0.5 ? vec3(1.0) : vec3(0.0);
    vec4 bgColor = vec4(color, key.z);
    vec4 fgColor = vec4(color, key.w);
    vec3 msd = texture(texSampler, fragTexCoord).rgb;
    float sd = median(msd.r, msd.g, msd.b);
    float sdRemapped = (sd - 0.5) * 2.0;
    float sdAdjusted = sdRemapped + key.x;
    float opacity = clamp(sdAdjusted * key.y, 0.0, 1.0);
    return mix(bgColor, fgColor, opacity);
}
