// Turns the framework's country number into the Windows geographical identifier that peers expect.
#pragma once

class TGeoId
{
public:
    struct Location
    {
        int country;
        int geoId;
    };
    static constexpr int LocationCount = 250;
    // Row 0 is (0, 0); the other rows are sorted by the framework's country number.
    static const Location LocationMap[LocationCount];

    // 0 for 0 and for any country number without a row.
    static int countryToGeoId(int aCountry);
};
